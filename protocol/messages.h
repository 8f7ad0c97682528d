// The helper control protocol: fixed paths, the request object and the reply
// lines. Both programs build their wire bytes from here, so client and helper
// cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/tunnel_credentials.h"

namespace corvex::protocol {

inline constexpr char kRunDir[] = "/run/corvex";
inline constexpr char kSocketPath[] = "/run/corvex/helper.sock";
inline constexpr char kConfPath[] = "/run/corvex/of.conf";
inline constexpr char kDefaultRealm[] = "radius";

// Reply lines, each with its line feed, sent in one write.
namespace reply {
inline constexpr std::string_view kUnauthorized = "{\"error\":\"unauthorized\"}\n";
inline constexpr std::string_view kBadJson = "{\"error\":\"bad json\"}\n";
inline constexpr std::string_view kUnknownCmd = "{\"error\":\"unknown cmd\"}\n";
inline constexpr std::string_view kRunningTrue = "{\"running\":true}\n";
// A running tunnel that carries all IPv4, while IPv6 beside it is blocked.
// Only this reply has the extra member, so that every other stays as it
// was; a client that reads only "running" reads it as kRunningTrue.
inline constexpr std::string_view kRunningTrueIpv6Blocked =
    "{\"ipv6_blocked\":true,\"running\":true}\n";
inline constexpr std::string_view kRunningFalse = "{\"running\":false}\n";
inline constexpr std::string_view kOk = "{\"ok\":true}\n";
inline constexpr std::string_view kAlreadyConnected = "{\"error\":\"already connected\"}\n";
inline constexpr std::string_view kWriteConfFailed = "{\"error\":\"write conf failed\"}\n";
// `connect` to a gateway, or with a certificate digest, that the machine's
// /etc/corvex does not allow.
inline constexpr std::string_view kGatewayNotAllowed = "{\"error\":\"gateway not allowed\"}\n";
}  // namespace reply

// {"error":"spawn: <description> (os error N)"} and a line feed. The
// description is escaped as a JSON string, so no text the system returns can
// break the line.
std::string spawn_error_reply(int err);

// The credentials of a tunnel to start and the realm to sign in to. Missing
// or non-string members of a request read as empty text, except the realm.
struct ConnectRequest : TunnelCredentials {
  std::string realm = kDefaultRealm;
};

struct StatusCmd {};
struct DisconnectCmd {};

// The commands a request line may carry.
using Command = std::variant<StatusCmd, DisconnectCmd, ConnectRequest>;

// Each command's name on the wire ("cmd"), in the order of Command's
// alternatives. The encoder writes these and the parser reads them, so a name
// lives in one place.
inline constexpr std::array<std::string_view, std::variant_size_v<Command>> kCommandNames = {
    "status",
    "disconnect",
    "connect",
};

namespace detail {
template <class T, std::size_t I = 0>
constexpr std::size_t index_in_command() {
  static_assert(I < std::variant_size_v<Command>, "not a command");
  if constexpr (std::is_same_v<T, std::variant_alternative_t<I, Command>>) {
    return I;
  } else {
    return index_in_command<T, I + 1>();
  }
}
}  // namespace detail

template <class T>
inline constexpr std::string_view kCommandName = kCommandNames[detail::index_in_command<T>()];

namespace detail {
// {"cmd":"<name>"} and a line feed, laid out at compile time.
template <class T>
constexpr auto bare_command_line() {
  constexpr std::string_view head = "{\"cmd\":\"";
  constexpr std::string_view tail = "\"}\n";
  std::array<char, head.size() + kCommandName<T>.size() + tail.size()> bytes{};
  std::size_t at = 0;
  for (const std::string_view part : {head, kCommandName<T>, tail}) {
    for (const char c : part) bytes[at++] = c;
  }
  return bytes;
}
template <class T>
inline constexpr auto kBareCommandLine = bare_command_line<T>();
}  // namespace detail

// Request lines the client sends, each with its line feed.
namespace request {
inline constexpr std::string_view kStatus{detail::kBareCommandLine<StatusCmd>.data(),
                                          detail::kBareCommandLine<StatusCmd>.size()};
inline constexpr std::string_view kDisconnect{detail::kBareCommandLine<DisconnectCmd>.data(),
                                              detail::kBareCommandLine<DisconnectCmd>.size()};
}  // namespace request

// The compact connect line (keys in ascending byte order, every value a JSON
// string) with its line feed.
std::string encode_connect(const ConnectRequest& req);

// Why a request line could not be served.
enum class ParseError {
  kNotUtf8,     // closed without reply
  kBadJson,     // {"error":"bad json"}
  kUnknownCmd,  // {"error":"unknown cmd"}
};

using Request = std::variant<StatusCmd, DisconnectCmd, ConnectRequest, ParseError>;

// Parses one request line (with or without its line feed). Unicode white space
// around the value is ignored; anything else after it is bad JSON.
Request parse_request(std::string_view line);

// The helper's refusals, as the client tells them apart.
enum class ReplyError {
  kUnauthorized,
  kBadJson,
  kUnknownCmd,
  kAlreadyConnected,
  kWriteConfFailed,
  kGatewayNotAllowed,
  kSpawn,  // "spawn: " and the system's description
  kOther,  // an error text this client does not know
};

// A reply line as the client reads it. A line that is not valid UTF-8, not
// JSON or not an object reads as all false and no error; a member that is not
// the boolean true reads as false.
struct Reply {
  bool running = false;
  bool ipv6_blocked = false;
  bool ok = false;
  std::optional<ReplyError> error = std::nullopt;  // only for a string "error" member
  std::string error_text = {};                     // that string

  bool operator==(const Reply&) const = default;
};

Reply read_reply(std::string_view line);

// Whether a line on a connect session's stream is the helper's error object.
// The helper does not mark the tunnel program's output lines, so any line
// holding the quoted key counts as one.
bool is_error_line(std::string_view line);

}  // namespace corvex::protocol
