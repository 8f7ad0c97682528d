// Changes of the desktop keychain as the Secret Service announces them on
// the session bus: a collection locked or unlocked, created or changed, an
// item changed, the service itself coming or going.
//
// Event-driven: the signals arrive on the UI thread's main loop; there is
// no thread and no timer here. Whoever waits for the keychain to open reads
// it again after each call; the watch says only that something changed.
#pragma once

#include <functional>
#include <memory>

namespace corvex {

class KeychainWatch {
 public:
  // On the UI thread; `on_change` is called there. Without a session bus
  // nothing is watched and nothing is reported.
  static std::unique_ptr<KeychainWatch> start(std::function<void()> on_change);
  ~KeychainWatch();  // UI thread
  KeychainWatch(const KeychainWatch&) = delete;
  KeychainWatch& operator=(const KeychainWatch&) = delete;

  struct State;

 private:
  explicit KeychainWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvex
