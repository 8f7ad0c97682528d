/*
 * Parses the kernel's IPv4 route table as text to tell which interfaces take all of the machine's
 * traffic. The functions that take the table as an argument do the deciding; their namesakes
 * without it read kRouteTablePath afresh on each call and pass the text on. No state is kept
 * between calls.
 */
#include "helper/tunnel_routes.h"

#include <arpa/inet.h>
#include <net/route.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvex::helper {
namespace {

// The whole field must be hexadecimal digits that fit 32 bits: an empty field, a "0x" prefix or
// trailing text gives nothing.
std::optional<std::uint32_t> hex_field(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The views point into the text behind `line`, which must outlive them. A run of blanks counts as
// one separator, so no field is empty.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t");
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return fields;
}

}  // namespace

bool carries_default_route(std::string_view route_table, std::string_view interface) {
  // The kernel prints each address as the number its four bytes make in
  // memory, so back to bytes (network order) first, then to a host number.
  constexpr std::uint32_t kHalf = 0x80000000;
  bool whole = false, low_half = false, high_half = false;
  while (!route_table.empty()) {
    const auto end = route_table.find('\n');
    const auto fields = fields_of(route_table.substr(0, end));
    route_table.remove_prefix(end == std::string_view::npos ? route_table.size() : end + 1);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (fields.size() < 8 || fields[0] != interface) continue;
    const auto destination = hex_field(fields[1]);
    const auto flags = hex_field(fields[3]);
    const auto mask = hex_field(fields[7]);
    if (!destination || !flags || !mask || !(*flags & RTF_UP)) continue;
    const std::uint32_t to = ntohl(*destination), netmask = ntohl(*mask);
    if (netmask == 0 && to == 0) whole = true;
    if (netmask == kHalf && to == 0) low_half = true;
    if (netmask == kHalf && to == kHalf) high_half = true;
  }
  return whole || (low_half && high_half);
}

bool tunnel_carries_default_route(std::string_view interface) {
  std::ifstream in(kRouteTablePath);
  // An unreadable table counts as no default route, so TunnelDns::hand_over then turns the link's
  // default route off in resolved.
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return carries_default_route(text.str(), interface);
}

std::vector<std::string> links_carrying_default_route(std::string_view route_table) {
  std::vector<std::string> links;
  for (std::string_view rest = route_table; !rest.empty();) {
    const auto end = rest.find('\n');
    const auto fields = fields_of(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (fields.empty() || fields[0] == "Iface") continue;
    const std::string name(fields[0]);
    if (std::find(links.begin(), links.end(), name) != links.end()) continue;
    // Searches the whole table, not just this line, since an interface's two halves stand on
    // separate lines.
    if (carries_default_route(route_table, name)) links.push_back(name);
  }
  return links;
}

std::vector<std::string> links_carrying_default_route() {
  std::ifstream in(kRouteTablePath);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return links_carrying_default_route(text.str());
}

}  // namespace corvex::helper
