/*
 * Lets the connect flow sleep in poll() until something it reads may have changed, while other
 * threads report changes of network, keychain, pause and user requests. Those reports update their
 * state first and ring the bell afterwards; wait_until then wakes and asks its predicate again,
 * since a ring says nothing about what changed. The end of a session is told through a condition
 * variable instead, for wait_no_session.
 */
#include "client/tunnel/system_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/io.h"
#include "base/unique_fd.h"
#include "client/tunnel/gateway_route.h"
#include "client/tunnel/tunnel_session.h"

namespace corvex {

// Shared rather than owned outright, because the network listener captures it: a late report still
// finds an open descriptor and a live counter.
struct SystemEvents::Bell {
  UniqueFd fd;
  std::atomic<std::uint64_t> network_changes{0};

  void ring() const {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then it is readable.
    (void)!::write(fd.get(), &one, sizeof one);
  }
  // One read takes the whole counter to zero, so three rings before it cost one wake-up. A ring
  // drained here is gone for every poller, hence one waiting thread at a time.
  void quiet() const {
    std::uint64_t count = 0;
    (void)!::read(fd.get(), &count, sizeof count);  // non-blocking: nothing to read is fine
  }
};

SystemEvents::SystemEvents() : bell_(std::make_shared<Bell>()) {
  bell_->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without its eventfd the process could not wait for anything; like a
  // failed allocation, that ends start-up.
  if (!bell_->fd) throw std::runtime_error("eventfd: " + os_error_text(errno));
}

SystemEvents::~SystemEvents() = default;

void SystemEvents::follow_network(std::shared_ptr<NetworkWatch> network) {
  if (!network) return;
  subscription_ = network->listen([bell = bell_](bool) {
    bell->network_changes.fetch_add(1);
    bell->ring();
  });
  {
    const std::lock_guard lock(mutex_);
    network_ = std::move(network);
  }
  // A wait already under way judged the network without this watch, so it has to look again.
  bell_->ring();
}

void SystemEvents::keep(std::unique_ptr<SleepWatch> sleep) { sleep_ = std::move(sleep); }

void SystemEvents::keep(std::unique_ptr<KeychainWatch> keychain) {
  keychain_ = std::move(keychain);
}

void SystemEvents::keep(NetworkWatch::Subscription subscription) {
  kept_subscription_ = std::move(subscription);
}

void SystemEvents::remember_identity_address(in_addr address) {
  const std::lock_guard lock(mutex_);
  identity_ = address;
}

void SystemEvents::keychain_changed() {
  keychain_changes_.fetch_add(1);
  bell_->ring();
}

std::uint64_t SystemEvents::keychain_changes() const { return keychain_changes_.load(); }

void SystemEvents::request_attempt() {
  {
    // The flag and the token change under the same mutex as in arm_attempt_bell: a request comes
    // either wholly before the arming, and is cleared by it, or after it, and cancels the new
    // token.
    const std::lock_guard lock(mutex_);
    attempt_requested_.store(true);
    if (attempt_bell_) attempt_bell_->cancel();
  }
  bell_->ring();
}

Result<CancelToken> SystemEvents::arm_attempt_bell() {
  auto made = CancelToken::create();
  const std::lock_guard lock(mutex_);
  attempt_requested_.store(false);
  if (made) {
    attempt_bell_ = *made;
  } else {
    // With no new token, the old one is dropped too, so that a later request does not cancel a
    // token from an earlier wait.
    attempt_bell_.reset();
  }
  return made;
}

bool SystemEvents::attempt_requested() const { return attempt_requested_.load(); }

bool SystemEvents::take_attempt_request() { return attempt_requested_.exchange(false); }

void SystemEvents::nudge() { bell_->ring(); }

std::uint64_t SystemEvents::network_changes() const { return bell_->network_changes.load(); }

std::shared_ptr<NetworkWatch> SystemEvents::network() const {
  const std::lock_guard lock(mutex_);
  return network_;
}

bool SystemEvents::network_usable() const {
  std::optional<in_addr> identity;
  std::shared_ptr<NetworkWatch> watch;
  {
    // Copied out so that the route query below runs without the mutex. The kernel is asked only
    // when a watch exists and reports no usable network.
    const std::lock_guard lock(mutex_);
    identity = identity_;
    watch = network_;
  }
  return !watch || watch->usable() || kernel_has_route(identity);
}

bool SystemEvents::pause() {
  std::shared_ptr<TunnelSession> running;
  {
    // Setting the pause and reading the session in one locked step pairs with begin_session: a
    // session is either refused there or seen and halted here.
    const std::lock_guard lock(mutex_);
    paused_ = true;
    running = session_;
  }
  // A session whose request is still on its way would otherwise start the
  // tunnel after the helper was told to stop it.
  if (running) running->halt();
  bell_->ring();
  return running != nullptr;
}

void SystemEvents::resume() {
  {
    const std::lock_guard lock(mutex_);
    paused_ = false;
  }
  bell_->ring();
}

bool SystemEvents::paused() const {
  const std::lock_guard lock(mutex_);
  return paused_;
}

bool SystemEvents::begin_session(std::shared_ptr<TunnelSession> session) {
  const std::lock_guard lock(mutex_);
  if (paused_) return false;
  session_ = std::move(session);
  return true;
}

void SystemEvents::end_session() {
  std::shared_ptr<TunnelSession> ended;  // dropped outside the lock
  {
    const std::lock_guard lock(mutex_);
    // The move leaves session_ null, which is what wait_no_session tests.
    ended = std::move(session_);
  }
  sessions_changed_.notify_all();
}

std::shared_ptr<TunnelSession> SystemEvents::session() const {
  const std::lock_guard lock(mutex_);
  return session_;
}

void SystemEvents::halt_session() {
  if (const auto running = session()) running->halt();
}

bool SystemEvents::wait_no_session(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return sessions_changed_.wait_for(lock, limit, [&] { return session_ == nullptr; });
}

bool SystemEvents::wait_until(const CancelToken& stop, const std::function<bool()>& ready,
                              std::optional<std::chrono::milliseconds> every) const {
  const int timeout = every ? static_cast<int>(every->count()) : -1;
  for (;;) {
    // Quieted before looking, so that a change after the look still wakes
    // the poll below.
    bell_->quiet();
    // Checked before the predicate, so a cancelled stop wins even when `ready` holds as well.
    if (stop.cancelled()) return false;
    if (ready()) return true;
    pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {bell_->fd.get(), POLLIN, 0}};
    // A time-out, a ring and an interrupting signal all just go round the loop; only the checks at
    // its top decide the result.
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      throw std::runtime_error("poll: " + os_error_text(errno));
    }
  }
}

}  // namespace corvex
