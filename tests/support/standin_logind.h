// A stand-in for systemd-logind on a private system bus (system_bus.h),
// following logind's published D-Bus contract for what the client uses:
// org.freedesktop.login1 at /org/freedesktop/login1, interface
// org.freedesktop.login1.Manager, with
//   Inhibit(s what, s who, s why, s mode) -> h fd
//       the fd is the write end of a pipe whose read end the stand-in keeps,
//       so the test sees the lock released when the client closes it;
//   signal PrepareForSleep(b start), sent when the test says so;
//   property InhibitDelayMaxUSec (t), how long logind waits for delay locks
//   (InhibitDelayMaxSec), when the test gives one; otherwise reading it
//   fails, as with a logind that does not have it.
// Told to refuse locks, it answers Inhibit with AccessDenied, as logind does
// when the policy forbids the caller a lock (the call is recorded all the
// same).
// Served by a thread and a connection of its own, so the test may block.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "client/shell/gobject_ptr.h"
#include "tests/support/serving_thread.h"
#include "tests/support/system_bus.h"

namespace corvex::test {

struct InhibitCall {
  std::string what, who, why, mode;
  bool operator==(const InhibitCall&) const = default;
};

class StandInLogind {
 public:
  enum class Locks { kGranted, kRefused };
  // Throws when the name cannot be owned.
  explicit StandInLogind(const PrivateSystemBus& bus, Locks locks = Locks::kGranted,
                         std::optional<std::chrono::microseconds> delay_limit = std::nullopt);
  ~StandInLogind();
  StandInLogind(const StandInLogind&) = delete;
  StandInLogind& operator=(const StandInLogind&) = delete;

  // Every Inhibit call so far, in order.
  std::vector<InhibitCall> inhibit_calls();
  // Waits until `count` Inhibit calls have been answered; false after `limit`.
  bool wait_for_locks(std::size_t count, std::chrono::milliseconds limit);
  // Whether the client still holds the lock handed out by call `index`.
  bool lock_held(std::size_t index);
  // Waits until the lock of call `index` has been released; false after
  // `limit` (the client still holds it).
  bool wait_released(std::size_t index, std::chrono::milliseconds limit);

  // Broadcasts PrepareForSleep(start).
  void prepare_for_sleep(bool start);

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  void serve(const PrivateSystemBus& bus);

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer self);

  const Locks locks_;
  const std::optional<std::chrono::microseconds> delay_limit_;
  GObjectPtr<GDBusConnection> connection_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<InhibitCall> calls_;
  // One per call, the stand-in's side of each lock (none when refused).
  std::vector<UniqueFd> read_ends_;
  std::unique_ptr<ServingThread> thread_;  // last: it stops before the rest goes
};

}  // namespace corvex::test
