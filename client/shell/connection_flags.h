// Which connect flow runs, and whether the user asked it to stop.
//
// One record per process, held by TrayState and shared by reference
// counting with every thread that uses it. A flow claims it when it starts
// and releases it when it ends, so only one flow runs at a time. Disconnect,
// reconnect and quit ask for a stop: that sets `stop_requested`, which the
// flow reads between attempts and while it waits, and cancels the running
// flow's stop token, which wakes whatever the flow is blocked on (the login
// window, a request to the identity server or the bridge, the watch of a
// tunnel it found running). Reconnect waits here, bounded, for the old flow
// to end before it starts the next.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "client/common/cancel_token.h"

namespace corvex {

class ConnectionFlags {
 public:
  // Claims the flow for a new one whose stop token is `stop`, clearing
  // `stop_requested`; false (and nothing changed) when a flow runs.
  bool begin_flow(CancelToken stop);
  // Releases the claim; wakes wait_until_idle.
  void end_flow();
  bool flow_active() const;

  // Sets `stop_requested` and cancels the running flow's stop token, if a
  // flow runs.
  void request_stop();
  bool stop_requested() const { return stop_requested_.load(); }

  // Blocks until no flow runs or `limit` has passed; true when none runs.
  bool wait_until_idle(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  bool flow_active_ = false;         // guarded by mutex_
  std::optional<CancelToken> stop_;  // the running flow's; guarded by mutex_
  // Read without the lock between a flow's attempts and each second of its
  // waits.
  std::atomic<bool> stop_requested_{false};
};

}  // namespace corvex
