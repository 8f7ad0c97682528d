/*
 * Holds a cancellation in two forms in one shared block: an atomic flag that `cancelled` reads
 * without a system call, and an eventfd that wakes pollers. Nothing here reads the eventfd back,
 * so once written it stays readable. `wait_for` decides by the flag and merely sleeps on the
 * descriptor.
 */
#include "client/common/cancel_token.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "base/io.h"
#include "base/unique_fd.h"

namespace corvex {

struct CancelToken::Shared {
  UniqueFd event;
  std::atomic<bool> cancelled{false};
};

Result<CancelToken> CancelToken::create() {
  auto shared = std::make_shared<Shared>();
  shared->event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->event) return Error{os_error_text(errno)};
  return CancelToken(std::move(shared));
}

void CancelToken::cancel() const noexcept {
  // The flag is set before the wake-up, since a woken waiter looks at the flag again.
  shared_->cancelled.store(true);
  const std::uint64_t one = 1;
  // Only fails when the counter would overflow, and then it is readable anyway.
  (void)!::write(shared_->event.get(), &one, sizeof one);
}

bool CancelToken::cancelled() const noexcept { return shared_->cancelled.load(); }

int CancelToken::fd() const noexcept { return shared_->event.get(); }

bool CancelToken::wait_for(std::chrono::milliseconds limit) const {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so a poll cut short by a signal resumes with only the remaining time.
  const auto deadline = Clock::now() + limit;
  while (!cancelled()) {
    const int timeout = poll_timeout_until(deadline);
    if (timeout == 0) return false;
    pollfd event{fd(), POLLIN, 0};
    // Nothing left to wait with.
    if (::poll(&event, 1, timeout) < 0 && errno != EINTR) return cancelled();
  }
  return true;
}

}  // namespace corvex
