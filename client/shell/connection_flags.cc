#include "client/shell/connection_flags.h"

#include <utility>

namespace corvex {

bool ConnectionFlags::begin_flow(CancelToken stop) {
  std::lock_guard lock(mutex_);
  if (flow_active_) return false;
  flow_active_ = true;
  stop_ = std::move(stop);
  stop_requested_.store(false);
  return true;
}

void ConnectionFlags::end_flow() {
  {
    std::lock_guard lock(mutex_);
    flow_active_ = false;
    stop_.reset();
  }
  idle_.notify_all();
}

bool ConnectionFlags::flow_active() const {
  std::lock_guard lock(mutex_);
  return flow_active_;
}

void ConnectionFlags::request_stop() {
  std::lock_guard lock(mutex_);
  // Under the lock, so that the flag and the token belong to the same flow:
  // a flow starting at this moment either clears the request as it starts
  // or has it and its token set.
  stop_requested_.store(true);
  if (stop_) stop_->cancel();
}

bool ConnectionFlags::wait_until_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return !flow_active_; });
}

}  // namespace corvex
