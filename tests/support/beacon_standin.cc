/*
 * One acceptor thread takes connections off a loopback listener and treats each by the answer set
 * at that moment: it either parks the socket or starts a relay thread that copies raw bytes to and
 * from one of two TLS servers. TLS therefore ends in those servers, and nothing here reads the
 * content. The stop eventfd is written once and never read, so it stays readable and wakes every
 * thread's poll.
 */
#include "tests/support/beacon_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace corvex::test {
namespace {

std::string port_of(const std::string& url) { return url.substr(url.rfind(':') + 1); }

UniqueFd connect_loopback(const std::string& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return {};
  return fd;
}

// Copies what is readable on `from` to `to`; false once `from` has ended.
bool pump(int from, int to) {
  char buffer[16384];
  const ssize_t n = ::read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  // A write may take less than asked: with 16384 bytes read and 10000 taken, the next round sends
  // the remaining 6384 from offset 10000.
  for (ssize_t done = 0; done < n;) {
    const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

}  // namespace

BeaconStandIn::BeaconStandIn() {
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port is left at zero, so the kernel picks a free one; getsockname then puts it into this
  // same struct for address_.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!stop_ || !listener_ ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("beacon stand-in: cannot listen on 127.0.0.1");
  }
  address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Started last: the thread uses both descriptors, and a throw above must not leave a joinable
  // thread behind.
  acceptor_ = std::thread([this] { serve(); });
}

BeaconStandIn::~BeaconStandIn() {
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  // The acceptor goes first because it alone adds to relays_; after this join the list can be
  // walked without the lock.
  acceptor_.join();
  for (std::thread& relay : relays_) relay.join();
}

void BeaconStandIn::answer(Answer answer) {
  answer_.store(answer);
  // A refusal: nobody listens on the port any more; the port stays this
  // stand-in's own (the socket is kept, only its queue is shut).
  if (answer == Answer::kRefusal) (void)::shutdown(listener_.get(), SHUT_RD);
}

void BeaconStandIn::serve() {
  for (;;) {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) return;
    // The answer is stored before the shutdown that wakes this poll, so the refusal is seen here.
    // It is final: a later answer() does not start the thread again.
    if (answer_.load() == Answer::kRefusal) return;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    connections_.fetch_add(1);
    // Read once per connection, so a later switch leaves connections already relayed or held as
    // they are.
    const Answer now = answer_.load();
    const std::lock_guard lock(mutex_);
    if (now == Answer::kSilence) {
      held_.push_back(std::move(client));
    } else {
      const std::string port =
          port_of(now == Answer::kFirstCertificate ? first_.url() : second_.url());
      relays_.emplace_back([this, fd = std::make_shared<UniqueFd>(std::move(client)),
                            port]() mutable { relay(std::move(*fd), port); });
    }
  }
}

void BeaconStandIn::relay(UniqueFd client, std::string target_port) {
  const UniqueFd server = connect_loopback(target_port);
  if (!server) return;
  for (;;) {
    pollfd fds[3] = {
        {stop_.get(), POLLIN, 0}, {client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents != 0) return;
    // A hang-up also sets revents; the read then returns 0, and the end of either side ends the
    // whole relay.
    if (fds[1].revents != 0 && !pump(client.get(), server.get())) return;
    if (fds[2].revents != 0 && !pump(server.get(), client.get())) return;
  }
}

}  // namespace corvex::test
