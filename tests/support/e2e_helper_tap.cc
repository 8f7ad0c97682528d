/*
 * Relays one connection between a client and the helper and records it. The constructor swaps the
 * sockets and starts a thread in serve(), which reads the request, notes whether the client still
 * runs, forwards it and returns the reply. The outcome goes under the mutex into seen_ or
 * failure_, and wait() blocks until one is set. The destructor wakes and joins the thread before
 * restoring the helper's socket.
 */
#include "tests/support/e2e_helper_tap.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/io.h"
#include "base/spawn.h"
#include "protocol/messages.h"
#include "tests/support/helper_fixture.h"

namespace corvex::test {
namespace {

const std::string kAsidePath = std::string(protocol::kRunDir) + "/helper-tapped.sock";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + os_error_text(errno));
}

// Waits for `fd` to become readable; false when `wake` fired first.
bool readable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail("poll");
    // Shutdown wins when both are ready. A hang-up on fd also returns true, and the read that
    // follows then sees the end.
    return (fds[1].revents & POLLIN) == 0;
  }
}

}  // namespace

HelperSocketTap::HelperSocketTap(pid_t client)
    : client_(open_pidfd(client)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  // Both descriptors are checked before the rename, so a failure here leaves the helper's socket
  // untouched.
  if (!client_) fail("pidfd_open");
  if (!wake_) fail("eventfd");
  // A bound socket follows its file through a rename, so the helper stays reachable at the new
  // name while its old path is free for bind.
  if (::rename(protocol::kSocketPath, kAsidePath.c_str()) != 0)
    fail("moving the helper's socket aside");
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ::memcpy(address.sun_path, protocol::kSocketPath, sizeof protocol::kSocketPath);
  if (!listener_ ||
      ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 4) != 0) {
    // The rename back may overwrite errno, which fail() reports.
    const int error = errno;
    (void)::rename(kAsidePath.c_str(), protocol::kSocketPath);
    errno = error;
    fail("listening in the helper's place");
  }
  thread_ = std::thread([this] { serve(); });
}

HelperSocketTap::~HelperSocketTap() {
  // Nobody reads the eventfd, so it stays readable and every later readable() call returns false
  // too.
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  listener_.reset();
  (void)::unlink(protocol::kSocketPath);
  (void)::rename(kAsidePath.c_str(), protocol::kSocketPath);
}

void HelperSocketTap::serve() {
  Seen seen;
  std::string failure;
  try {
    if (!readable(listener_.get(), wake_.get())) return;
    const UniqueFd from_client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!from_client) fail("accept");
    while (!seen.request.ends_with('\n')) {
      if (!readable(from_client.get(), wake_.get())) return;
      char byte;
      const ssize_t n = ::read(from_client.get(), &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      seen.request.push_back(byte);
    }
    // The client waits for the reply it has not had yet: if it has exited
    // already, it did not.
    pollfd exited{client_.get(), POLLIN, 0};
    // A pidfd becomes readable when its process exits, so 0 from a poll that does not wait means
    // still running.
    seen.client_running = ::poll(&exited, 1, 0) == 0;
    const UniqueFd to_helper = connect_unix(kAsidePath);
    if (send_bytes(to_helper.get(), seen.request) != 0) fail("passing the request on");
    seen.reply = read_to_end(to_helper.get());
    (void)send_bytes(from_client.get(), seen.reply);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  {
    std::lock_guard lock(mutex_);
    if (failure.empty()) {
      seen_ = std::move(seen);
    } else {
      failure_ = failure;
    }
  }
  done_.notify_all();
}

HelperSocketTap::Seen HelperSocketTap::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!done_.wait_for(lock, limit, [this] { return seen_ || !failure_.empty(); })) {
    throw std::runtime_error("no request reached the tap in time");
  }
  if (!seen_) throw std::runtime_error("helper socket tap: " + failure_);
  // Returns a copy, so wait() can be called again.
  return *seen_;
}

}  // namespace corvex::test
