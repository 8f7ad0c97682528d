/*
 * Takes apart single lines of the tunnel program by matching fixed text at the front and cutting
 * views off what remains, with no state kept between calls. An addresses line has its whole shape
 * checked first; only then are its pieces sorted into accepted servers, accepted domains and
 * refused text. The views point into the caller's line and become strings only when they enter a
 * result. Interface, up and error lines are each matched by a function of their own.
 */
#include "protocol/tunnel_output.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace corvex::protocol {
namespace {

constexpr std::string_view kAddressesOpening = "Got addresses: [";
constexpr std::string_view kServersOpening = "], ns [";
constexpr std::string_view kServerSeparator = ", ";
constexpr std::string_view kSuffixOpening = "], ns_suffix [";

// Fixed ranges keep the answer independent of the locale, and bytes above 0x7F are refused whether
// or not char is signed.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Leaves `text` untouched on a mismatch. substr clamps the length, so a text shorter than
// `expected` compares unequal instead of reading past its end.
bool consume(std::string_view& text, std::string_view expected) {
  if (text.substr(0, expected.size()) != expected) return false;
  text.remove_prefix(expected.size());
  return true;
}

// Up to `stop` (not included), which must be there; moves past it.
std::optional<std::string_view> take_until(std::string_view& text, std::string_view stop) {
  const auto at = text.find(stop);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view taken = text.substr(0, at);
  text.remove_prefix(at + stop.size());
  return taken;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Compares the parsed value, not the spelling, so "::" and "0:0:0:0:0:0:0:0" both count. inet_pton
// needs a terminating NUL, which a view lacks, hence the copy; a text too long for the buffer
// cannot be an address and is answered before copying.
bool is_unspecified(std::string_view text) {
  char copy[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof copy) return false;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  in_addr v4{};
  if (::inet_pton(AF_INET, copy, &v4) == 1) return v4.s_addr == INADDR_ANY;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy, &v6) == 1) return IN6_IS_ADDR_UNSPECIFIED(&v6);
  return false;
}

void take_server(std::string_view server, TunnelAddresses& out) {
  if (is_unspecified(server)) return;  // openfortivpn's way of saying "none"
  if (is_name_server_literal(server)) {
    out.servers.emplace_back(server);
  } else {
    out.refused.emplace_back(server);
  }
}

void take_suffix(std::string_view suffix, TunnelAddresses& out) {
  // A cut can leave half a name that still looks valid, so even the leading pieces are dropped:
  // 255 bytes are read, 256 are not.
  if (suffix.size() >= kTunnelSuffixLimit) {
    out.suffix_cut = true;
    return;
  }
  while (!suffix.empty()) {
    const auto end = suffix.find(';');
    // With no ";" left, `end` is npos and substr takes the rest. "a.example;; b.example" gives
    // "a.example", an empty piece that is skipped, and "b.example" without its space.
    const std::string_view piece = trim_spaces(suffix.substr(0, end));
    suffix.remove_prefix(end == std::string_view::npos ? suffix.size() : end + 1);
    if (piece.empty()) continue;
    if (!is_plain_domain_name(piece)) {
      out.refused.emplace_back(piece);
    } else if (std::find(out.domains.begin(), out.domains.end(), piece) == out.domains.end()) {
      // Reached only for a domain not yet listed. The comparison is by bytes, so names that differ
      // only in case both stay.
      out.domains.emplace_back(piece);
    }
  }
}

}  // namespace

bool is_name_server_literal(std::string_view text) {
  char copy[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof copy) return false;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  in_addr v4{};
  in6_addr v6{};
  const bool literal =
      ::inet_pton(AF_INET, copy, &v4) == 1 || ::inet_pton(AF_INET6, copy, &v6) == 1;
  return literal && !is_unspecified(text);
}

bool is_plain_domain_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  // Characters in the current label. Zero at a dot means a leading or doubled dot, zero at the end
  // a trailing dot or nothing: "a..b" fails at its second dot.
  std::size_t label = 0;
  for (const char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_ascii_alnum(c) || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label != 0;
}

std::optional<TunnelAddresses> parse_tunnel_addresses(std::string_view line) {
  if (!consume(line, kTunnelInfoPrefix) || !consume(line, kAddressesOpening)) return std::nullopt;
  TunnelAddresses out;
  const auto fail = [&] {
    out = TunnelAddresses{};
    out.malformed = true;
    return out;
  };
  // The tunnel's own address is not DNS; it only has to be there. It is
  // kept for showing only when it is one plain address.
  const auto address = take_until(line, kServersOpening);
  if (!address) return fail();
  const auto first = take_until(line, kServerSeparator);
  if (!first) return fail();
  // The second server runs to "]" at the end of the line, or to the suffix.
  std::string_view second;
  std::optional<std::string_view> suffix;
  const auto suffix_at = line.find(kSuffixOpening);
  if (suffix_at == std::string_view::npos) {
    if (line.empty() || line.back() != ']') return fail();
    second = line.substr(0, line.size() - 1);
  } else {
    second = line.substr(0, suffix_at);
    // The closing bracket is taken from the end of the line, not from the first one found, so a
    // "]" inside the suffix stays in its piece, which is_plain_domain_name then turns down.
    std::string_view rest = line.substr(suffix_at + kSuffixOpening.size());
    if (rest.empty() || rest.back() != ']') return fail();
    suffix = rest.substr(0, rest.size() - 1);
  }
  // Whatever openfortivpn prints for a server has no white space, brackets
  // or commas; one that does means the line is not its own.
  for (const std::string_view server : {*first, second}) {
    if (server.empty() || server.find_first_of(" ,[]") != std::string_view::npos) return fail();
  }
  // The shape is settled by now and nothing below fails, so `out` never carries parts of a
  // malformed line.
  if (is_name_server_literal(*address)) out.address = *address;
  take_server(*first, out);
  take_server(second, out);
  if (suffix) take_suffix(*suffix, out);
  return out;
}

std::optional<std::string> parse_interface_up(std::string_view line) {
  if (!consume(line, kTunnelInfoPrefix) || !consume(line, "Interface ")) return std::nullopt;
  constexpr std::string_view kEnding = " is UP.";
  // The `<=` asks for at least one byte of name and keeps the subtraction from wrapping below
  // zero. "ppp0 is UP." leaves "ppp0".
  if (line.size() <= kEnding.size() || line.substr(line.size() - kEnding.size()) != kEnding)
    return std::nullopt;
  const std::string_view name = line.substr(0, line.size() - kEnding.size());
  if (!is_link_name(name)) return std::nullopt;
  return std::string(name);
}

bool is_link_name(std::string_view text) {
  if (text.empty() || text.size() > 15 || text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Read as unsigned so that bytes from 0x80 up fail the upper bound. Both bounds are exclusive,
    // which rules out the space (0x20) and DEL (0x7F).
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F && c != '/' && c != ':';
  });
}

bool is_tunnel_up_line(std::string_view line) { return line == kTunnelUpLine; }

std::optional<TunnelError> classify_tunnel_error(std::string_view line) {
  constexpr std::string_view kError = "ERROR:  ";
  // Both spaces after the colon belong to the prefix; an "ERROR:" with a single space is not taken
  // for an error line.
  if (!line.starts_with(kError)) return std::nullopt;
  const std::string_view text = line.substr(kError.size());
  if (text.starts_with("connect: ") || text.starts_with("getaddrinfo: "))
    return TunnelError::kGatewayUnreachable;
  if (text.starts_with("Could not authenticate to ")) return TunnelError::kGatewayRefused;
  return TunnelError::kOther;
}

}  // namespace corvex::protocol
