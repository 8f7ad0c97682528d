// What the system tells the connect flow: whether a usable network exists,
// whether the machine is going to sleep, and which tunnel session runs.
//
// One per process, built by the set-up step and held by the Connection
// (tests build their own). The set-up step gives it the network watch and
// the sleep watch on the UI thread; without them (tests that do not care,
// a system without logind) the network counts as usable and nothing ever
// pauses. The flow
// waits here for the network and for the resume, woken by every change and
// by its stop token; the sleep handler waits here for the tunnel session to
// end before it lets the machine sleep.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "client/common/cancel_token.h"
#include "client/signin/keychain_watch.h"
#include "client/tunnel/network_watch.h"
#include "client/tunnel/sleep_watch.h"

namespace corvex {

class TunnelSession;

class SystemEvents {
 public:
  SystemEvents();
  ~SystemEvents();
  SystemEvents(const SystemEvents&) = delete;
  SystemEvents& operator=(const SystemEvents&) = delete;

  // UI thread, once, at set-up. The watch's changes wake the flow.
  void follow_network(std::shared_ptr<NetworkWatch> network);
  // Kept for the life of the process.
  void keep(std::unique_ptr<SleepWatch> sleep);
  void keep(std::unique_ptr<KeychainWatch> keychain);
  void keep(NetworkWatch::Subscription subscription);

  std::shared_ptr<NetworkWatch> network() const;
  // How many changes the network watch has reported so far, so that a
  // waiter can tell a change after its last look.
  std::uint64_t network_changes() const;
  // The network monitor's word is a hint: when it says no network, the
  // kernel's routes still have theirs (kernel_has_route), since a monitor
  // that believes NetworkManager misses what NetworkManager does not run
  // (ifupdown, systemd-networkd, a WireGuard default route).
  bool network_usable() const;
  // The identity server's address from its last successful lookup: the
  // route the kernel has to it is then what counts.
  void remember_identity_address(in_addr address);

  // The keychain changed (the keychain watch calls this): a flow that waits
  // for it to open looks again. The count of changes so far lets a waiter
  // tell a change after its last look.
  void keychain_changed();
  std::uint64_t keychain_changes() const;

  // "连接" was chosen while a flow runs: the flow's next wait (for the
  // network, for the keychain) ends at once and its next attempt may sign
  // in in the window. Taken (and cleared) by the flow.
  void request_attempt();
  bool attempt_requested() const;
  bool take_attempt_request();
  // For a wait that the user's "连接" should end (the browser's sign-in,
  // which it opens again): a fresh token that the next request_attempt
  // cancels; any choice made before is taken. The error when no token can
  // be made.
  Result<CancelToken> arm_attempt_bell();

  // Something a waiting flow reads (the settings) may have changed.
  void nudge();

  // Before sleep: no tunnel may start until resume, and a session that runs
  // is halted (TunnelSession::halt). True when a tunnel session runs now
  // (the caller stops it and waits for its end).
  bool pause();
  // After resume.
  void resume();
  bool paused() const;

  // The flow, around a tunnel session: begin refuses (false) while paused.
  // Lines of the tunnel's output that reach the process without passing
  // through the flow (the direct tunnel's) find the session here.
  bool begin_session(std::shared_ptr<TunnelSession> session);
  void end_session();
  std::shared_ptr<TunnelSession> session() const;
  // Halts the running session, if one runs (a stop was asked for).
  void halt_session();
  // Blocks until no session runs or `limit` has passed; true when none runs.
  bool wait_no_session(std::chrono::milliseconds limit) const;

  // The flow's thread: blocks until `ready` holds (true) or `stop` is
  // cancelled (false), looking again after every change of the network or
  // of the pause, and at least every `every` when given.
  bool wait_until(const CancelToken& stop, const std::function<bool()>& ready,
                  std::optional<std::chrono::milliseconds> every = std::nullopt) const;

 private:
  struct Bell;  // an eventfd, rung on every change the flow may wait for
  std::shared_ptr<Bell> bell_;
  mutable std::mutex mutex_;
  mutable std::condition_variable sessions_changed_;
  bool paused_ = false;                     // guarded by mutex_
  std::shared_ptr<TunnelSession> session_;  // the running one; guarded by mutex_
  std::shared_ptr<NetworkWatch> network_;   // guarded by mutex_
  NetworkWatch::Subscription subscription_;
  std::unique_ptr<SleepWatch> sleep_;
  std::unique_ptr<KeychainWatch> keychain_;
  NetworkWatch::Subscription kept_subscription_;
  std::optional<in_addr> identity_;  // guarded by mutex_
  std::atomic<std::uint64_t> keychain_changes_{0};
  std::atomic<bool> attempt_requested_{false};
  std::optional<CancelToken> attempt_bell_;  // guarded by mutex_
};

}  // namespace corvex
