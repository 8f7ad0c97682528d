#include "client/signin/loopback_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace corvex {
namespace {

constexpr char kProcNetTcp[] = "/proc/net/tcp";

// The next field of a line separated by blanks.
std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "0100007F:1F90": the address as the kernel holds it (network order, printed
// as one 32-bit number of this machine) and the port in host order.
bool is_address(std::string_view field, const sockaddr_in& address) {
  const auto colon = field.find(':');
  if (colon != 8 || field.size() != 13) return false;
  const auto ip = parse_number<std::uint32_t>(field.substr(0, colon), 16);
  const auto port = parse_number<std::uint16_t>(field.substr(colon + 1), 16);
  return ip && port && *ip == address.sin_addr.s_addr && *port == ntohs(address.sin_port);
}

}  // namespace

std::optional<uid_t> find_socket_uid(std::string_view table, const sockaddr_in& peer,
                                     const sockaddr_in& local) {
  // The first line names the columns.
  const auto first_feed = table.find('\n');
  if (first_feed == std::string_view::npos) return std::nullopt;
  table.remove_prefix(first_feed + 1);
  while (!table.empty()) {
    const auto feed = table.find('\n');
    std::string_view line = table.substr(0, feed);
    table.remove_prefix(feed == std::string_view::npos ? table.size() : feed + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid
    std::string_view fields[8];
    for (auto& field : fields) field = next_field(line);
    if (!is_address(fields[1], peer) || !is_address(fields[2], local)) continue;
    return parse_number<uid_t>(fields[7], 10);
  }
  return std::nullopt;
}

std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, const sockaddr_in& local) {
  UniqueFd file(::open(kProcNetTcp, O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string table;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    table.append(buffer, static_cast<std::size_t>(n));
  }
  return find_socket_uid(table, peer, local);
}

}  // namespace corvex
