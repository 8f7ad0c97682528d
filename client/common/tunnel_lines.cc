/*
 * Pulls the tunnel's addresses and its interface name out of single lines of program output. The
 * address parser moves one view, rest, along the line: take and take_list consume what they match
 * from its front, so they must be called in the order of the text. A line that departs from the
 * expected shape gives nullopt, never a partial result. Both parsers search for their lead text,
 * so a prefix before it does no harm.
 */
#include "client/common/tunnel_lines.h"

namespace corvex {
namespace {

// Reads "[a, b, …]" at the start of `rest`, leaving `rest` after the "]".
std::optional<std::vector<std::string>> take_list(std::string_view& rest) {
  if (!rest.starts_with('[')) return std::nullopt;
  const auto end = rest.find(']');
  if (end == std::string_view::npos) return std::nullopt;
  // For "[]" end is 1, so inside is empty and the result is an empty list, not nullopt.
  std::string_view inside = rest.substr(1, end - 1);
  rest.remove_prefix(end + 1);
  std::vector<std::string> items;
  while (!inside.empty()) {
    const auto comma = inside.find(',');
    std::string_view item = inside.substr(0, comma);
    while (item.starts_with(' ')) item.remove_prefix(1);
    while (item.ends_with(' ')) item.remove_suffix(1);
    // openfortivpn writes an absent server as an empty entry or "0.0.0.0".
    if (!item.empty() && item != "0.0.0.0" && item != "(null)") items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  return items;
}

bool take(std::string_view& rest, std::string_view word) {
  if (!rest.starts_with(word)) return false;
  rest.remove_prefix(word.size());
  return true;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<TunnelAddresses> parse_tunnel_addresses(std::string_view line) {
  constexpr std::string_view kLead = "Got addresses: ";
  const auto at = line.find(kLead);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_end(line.substr(at + kLead.size()));
  const auto address = take_list(rest);
  if (!address || address->size() > 1 || !take(rest, ", ns ")) return std::nullopt;
  const auto servers = take_list(rest);
  if (!servers) return std::nullopt;
  TunnelAddresses result;
  if (!address->empty()) result.address = address->front();
  result.dns_servers = *servers;
  if (take(rest, ", ns_suffix ")) {
    const auto domains = take_list(rest);
    if (!domains) return std::nullopt;
    // Several domains come as one entry separated by ";".
    for (const std::string& entry : *domains) {
      // "a.example; b.example" gives two domains; an empty piece, as between two semicolons, is
      // skipped.
      std::string_view list = entry;
      while (!list.empty()) {
        const auto semicolon = list.find(';');
        std::string_view domain = list.substr(0, semicolon);
        while (domain.starts_with(' ')) domain.remove_prefix(1);
        while (domain.ends_with(' ')) domain.remove_suffix(1);
        if (!domain.empty()) result.search_domains.emplace_back(domain);
        if (semicolon == std::string_view::npos) break;
        list.remove_prefix(semicolon + 1);
      }
    }
  }
  if (!rest.empty() || result.address.empty()) return std::nullopt;
  return result;
}

std::optional<std::string> parse_tunnel_interface(std::string_view line) {
  constexpr std::string_view kLead = "Interface ";
  constexpr std::string_view kTail = " is UP.";
  line = trim_end(line);
  const auto at = line.find(kLead);
  if (at == std::string_view::npos || !line.ends_with(kTail)) return std::nullopt;
  // In "Interface is UP." the lead and the tail share a space: 16 - 0 - 10 - 7 wraps round to the
  // largest size, name becomes "is UP." and the space in it gets the line refused below.
  const std::string_view name = line.substr(at + kLead.size(), line.size() - at - kLead.size() - kTail.size());
  if (name.empty() || name.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

}  // namespace corvex
