// Reading what the kernel answers on a netlink socket.
#pragma once

#include <linux/netlink.h>

#include <algorithm>
#include <cstddef>

namespace corvex {

// Calls `on_message(const nlmsghdr&)` for each whole message in the `size`
// bytes one receive gave, in order, until it returns false; a message whose
// length does not fit ends the walk. Returns false when `on_message` did.
// Walked by hand rather than with NLMSG_OK/NLMSG_NEXT: those compare the
// kernel's unsigned lengths with a signed count.
template <class OnMessage>
bool for_each_netlink_message(const char* bytes, std::size_t size, OnMessage&& on_message) {
  for (std::size_t left = size; left >= sizeof(nlmsghdr);) {
    const auto* message = reinterpret_cast<const nlmsghdr*>(bytes);
    if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > left) break;
    const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(message->nlmsg_len), left);
    bytes += step;
    left -= step;
    if (!on_message(*message)) return false;
  }
  return true;
}

}  // namespace corvex
