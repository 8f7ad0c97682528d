#include "tests/support/held_name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace corvex::test {

HeldNameServer::HeldNameServer() {
  std::random_device random;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  for (int tries = 0;; ++tries) {
    // 127.53.x.y, x and y at random: tests that run at once do not meet.
    const std::uint32_t host =
        (127u << 24) | (53u << 16) | (random() % 250 + 1) << 8 | (random() % 250 + 1);
    address.sin_addr.s_addr = htonl(host);
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      break;
    if (errno != EADDRINUSE || tries > 20)
      throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  const auto conf = dir_.path() / "resolv.conf";
  // One try that waits longer than any test: the lookup ends only when the
  // program gives up on it.
  std::ofstream(conf) << "nameserver " << text << "\noptions timeout:30 attempts:1\n";
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("bind-mount /etc/resolv.conf (a private mount namespace is needed): " +
                             std::string(std::strerror(errno)));
  }
}

// The namespace goes with the test anyway.
HeldNameServer::~HeldNameServer() { (void)::umount2("/etc/resolv.conf", MNT_DETACH); }

bool HeldNameServer::wait_for_query(std::chrono::milliseconds limit, std::string* name) {
  pollfd fd{socket_.get(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return false;
  unsigned char packet[512];
  const ssize_t got = ::recv(socket_.get(), packet, sizeof packet, 0);
  if (got < 12) return false;
  if (name) {
    // The question's name: labels after the 12-byte header.
    name->clear();
    for (ssize_t at = 12; at < got && packet[at] != 0;) {
      const int length = packet[at++];
      if (at + length > got) break;
      if (!name->empty()) *name += '.';
      name->append(reinterpret_cast<const char*>(packet + at), static_cast<std::size_t>(length));
      at += length;
    }
  }
  return true;
}

}  // namespace corvex::test
