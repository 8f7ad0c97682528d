#include "client/tunnel/system_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "protocol/io.h"
#include "client/tunnel/tunnel_session.h"
#include "protocol/unique_fd.h"

namespace corvex {

struct SystemEvents::Bell {
  UniqueFd fd;

  void ring() const {
    const std::uint64_t one = 1;
    (void)!::write(fd.get(), &one, sizeof one);  // fails only when the counter is full, and then it is readable
  }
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
  subscription_ = network->listen([bell = bell_](bool) { bell->ring(); });
  {
    const std::lock_guard lock(mutex_);
    network_ = std::move(network);
  }
  bell_->ring();
}

void SystemEvents::keep(std::unique_ptr<SleepWatch> sleep) { sleep_ = std::move(sleep); }

std::shared_ptr<NetworkWatch> SystemEvents::network() const {
  const std::lock_guard lock(mutex_);
  return network_;
}

bool SystemEvents::network_usable() const {
  const auto watch = network();
  return !watch || watch->usable();
}

bool SystemEvents::pause() {
  bool running = false;
  {
    const std::lock_guard lock(mutex_);
    paused_ = true;
    running = session_ != nullptr;
  }
  bell_->ring();
  return running;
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
    ended = std::move(session_);
  }
  sessions_changed_.notify_all();
}

std::shared_ptr<TunnelSession> SystemEvents::session() const {
  const std::lock_guard lock(mutex_);
  return session_;
}

bool SystemEvents::wait_no_session(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return sessions_changed_.wait_for(lock, limit, [&] { return session_ == nullptr; });
}

bool SystemEvents::wait_until(const CancelToken& stop, const std::function<bool()>& ready) const {
  for (;;) {
    // Quieted before looking, so that a change after the look still wakes
    // the poll below.
    bell_->quiet();
    if (stop.cancelled()) return false;
    if (ready()) return true;
    pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {bell_->fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      throw std::runtime_error("poll: " + os_error_text(errno));
    }
  }
}

}  // namespace corvex
