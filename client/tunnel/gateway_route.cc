#include "client/tunnel/gateway_route.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/c_handle.h"
#include "base/netlink.h"
#include "base/unique_fd.h"

namespace corvex {
namespace {

std::string system_error(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

std::string dotted(const void* data) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, data, text, sizeof text);
  return text;
}

// One rtnetlink conversation with the kernel: a request out, its answer
// messages in, until the answer is complete.
class RouteSocket {
 public:
  Status open() {
    fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd_) return Error{system_error("netlink", errno)};
    // The kernel answers within the request; the limit only guards against
    // a socket that somehow stays silent.
    const timeval limit{.tv_sec = 2, .tv_usec = 0};
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);  // best effort
    return ok_status();
  }

  // Sends `request` and hands every answer message to `on_message`, until
  // the single answer (or the dump's end) has come. An NLMSG_ERROR with an
  // error code is handed over too, as itself.
  Status exchange(nlmsghdr* request, const std::function<void(const nlmsghdr&)>& on_message) {
    request->nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return Error{system_error("netlink send", errno)};
    }
    const bool dump = request->nlmsg_flags & NLM_F_DUMP;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
      const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Error{system_error("netlink recv", errno)};
      if (got == 0) return Error{"netlink: the kernel closed the socket"};
      bool done = false;
      for_each_netlink_message(buffer, static_cast<std::size_t>(got), [&](const nlmsghdr& message) {
        if (message.nlmsg_seq != sequence_) return true;
        if (message.nlmsg_type == NLMSG_DONE) {
          done = true;
          return false;
        }
        on_message(message);
        done = !dump || message.nlmsg_type == NLMSG_ERROR;
        return !done;
      });
      if (done) return ok_status();
    }
  }

 private:
  UniqueFd fd_;
  unsigned sequence_ = 0;
};

// The request to route one IPv4 address, as `ip route get` sends it.
struct RouteRequest {
  nlmsghdr header;
  rtmsg route;
  rtattr destination_attribute;
  in_addr destination;
};

struct AddressDumpRequest {
  nlmsghdr header;
  ifaddrmsg address;
};

}  // namespace

Result<GatewayRoute> GatewayRoute::query(in_addr gateway) {
  RouteSocket socket;
  if (Status opened = socket.open(); !opened) return Error{opened.error()};

  GatewayRoute result;
  RouteRequest route{};
  route.header.nlmsg_len = sizeof route;
  route.header.nlmsg_type = RTM_GETROUTE;
  route.header.nlmsg_flags = NLM_F_REQUEST;
  route.route.rtm_family = AF_INET;
  route.route.rtm_dst_len = 32;
  route.destination_attribute.rta_len = RTA_LENGTH(sizeof(in_addr));
  route.destination_attribute.rta_type = RTA_DST;
  route.destination = gateway;
  std::string failure;
  Status asked = socket.exchange(&route.header, [&](const nlmsghdr& message) {
    if (message.nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(&message));
      // No way to the gateway at all is an answer, not a failure.
      if (error->error != 0 && error->error != -ENETUNREACH && error->error != -EHOSTUNREACH) {
        failure = system_error("netlink route", -error->error);
      }
      return;
    }
    if (message.nlmsg_type != RTM_NEWROUTE) return;
    const auto* answer = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    if (answer->rtm_type != RTN_UNICAST && answer->rtm_type != RTN_LOCAL) return;
    int length = static_cast<int>(RTM_PAYLOAD(&message));
    for (const rtattr* attribute = RTM_RTA(answer); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
        std::memcpy(&result.interface, RTA_DATA(attribute), sizeof(int));
      } else if (attribute->rta_type == RTA_PREFSRC && RTA_PAYLOAD(attribute) >= sizeof(in_addr)) {
        result.source = dotted(RTA_DATA(attribute));
      }
    }
  });
  if (!asked) return Error{asked.error()};
  if (!failure.empty()) return Error{failure};
  if (result.interface == 0) return GatewayRoute{};

  AddressDumpRequest dump{};
  dump.header.nlmsg_len = sizeof dump;
  dump.header.nlmsg_type = RTM_GETADDR;
  dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  dump.address.ifa_family = AF_INET;
  asked = socket.exchange(&dump.header, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWADDR) return;
    const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(&message));
    if (static_cast<int>(address->ifa_index) != result.interface) return;
    int length = static_cast<int>(IFA_PAYLOAD(&message));
    for (const rtattr* attribute = IFA_RTA(address); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
      // IFA_LOCAL is the interface's own address (on a point-to-point link
      // IFA_ADDRESS is the peer's); it is there for every IPv4 address.
      if (attribute->rta_type == IFA_LOCAL && RTA_PAYLOAD(attribute) >= sizeof(in_addr)) {
        result.addresses.push_back(dotted(RTA_DATA(attribute)));
      }
    }
  });
  if (!asked) return Error{asked.error()};
  std::sort(result.addresses.begin(), result.addresses.end());
  return result;
}

bool GatewayRoute::moved(const GatewayRoute& before, const GatewayRoute& after) {
  if (before.interface == 0) return false;
  if (after.interface != before.interface || after.source != before.source) return true;
  return std::any_of(
      after.addresses.begin(), after.addresses.end(), [&](const std::string& address) {
        return !std::binary_search(before.addresses.begin(), before.addresses.end(), address);
      });
}

namespace {

bool is_tunnel_interface(int index) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(static_cast<unsigned>(index), name) &&
         std::string_view(name).starts_with("ppp");
}

bool has_default_route() {
  RouteSocket socket;
  if (!socket.open()) return false;
  struct {
    nlmsghdr header;
    rtmsg route;
  } dump{};
  dump.header.nlmsg_len = sizeof dump;
  dump.header.nlmsg_type = RTM_GETROUTE;
  dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  dump.route.rtm_family = AF_INET;
  bool found = false;
  const Status asked = socket.exchange(&dump.header, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWROUTE) return;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    if (route->rtm_dst_len != 0 || route->rtm_table != RT_TABLE_MAIN ||
        route->rtm_type != RTN_UNICAST)
      return;
    int interface = 0;
    int length = static_cast<int>(RTM_PAYLOAD(&message));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
        std::memcpy(&interface, RTA_DATA(attribute), sizeof(int));
      }
    }
    if (interface != 0 && !is_tunnel_interface(interface)) found = true;
  });
  return asked && found;
}

std::optional<in_addr> lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  const CHandle<addrinfo, ::freeaddrinfo> owned(found);
  return reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
}

// One lookup's result, shared by the waiting caller and the thread that
// looks up, which may outlive the caller's wait.
struct Lookup {
  std::optional<in_addr> address;  // written before `finished` is set
  std::atomic<bool> finished{false};
  UniqueFd done{::eventfd(0, EFD_CLOEXEC)};
};

}  // namespace

bool kernel_has_route(std::optional<in_addr> identity) {
  // A server on this machine itself says nothing about the network.
  const bool on_this_machine = identity && (ntohl(identity->s_addr) >> 24) == 127;
  if (!identity || on_this_machine) return has_default_route();
  const Result<GatewayRoute> route = GatewayRoute::query(*identity);
  return route && route->interface != 0 && !is_tunnel_interface(route->interface);
}

std::optional<in_addr> resolve_gateway(const std::string& host, const CancelToken* stop) {
  in_addr literal{};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return literal;
  if (!stop) return lookup(host);
  if (stop->cancelled()) return std::nullopt;
  auto shared = std::make_shared<Lookup>();
  if (!shared->done) return lookup(host);  // no eventfd: wait without the way out
  // getaddrinfo cannot be interrupted; its thread is left to finish alone.
  try {
    std::thread([shared, host] {
      shared->address = lookup(host);
      shared->finished.store(true, std::memory_order_release);
      const std::uint64_t one = 1;
      // An eventfd's write of one cannot fail here.
      (void)!::write(shared->done.get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    return lookup(host);  // no thread to spare: the lookup blocks as it always did
  }
  pollfd fds[2] = {{shared->done.get(), POLLIN, 0}, {stop->fd(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN)) return std::nullopt;
    if ((fds[0].revents & POLLIN) && shared->finished.load(std::memory_order_acquire))
      return shared->address;
  }
}

}  // namespace corvex
