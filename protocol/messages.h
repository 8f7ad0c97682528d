// The helper control protocol: fixed paths, the request object and the reply
// lines. Both programs build their wire bytes from here, so client and helper
// cannot drift apart.
#pragma once

#include <string>
#include <string_view>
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

// Request lines the client sends, each with its line feed.
namespace request {
inline constexpr std::string_view kStatus = "{\"cmd\":\"status\"}\n";
inline constexpr std::string_view kDisconnect = "{\"cmd\":\"disconnect\"}\n";
}  // namespace request

// The credentials of a tunnel to start and the realm to sign in to. Missing
// or non-string members of a request read as empty text, except the realm.
struct ConnectRequest : TunnelCredentials {
  std::string realm = kDefaultRealm;
};

// The compact connect line (keys in ascending byte order, every value a JSON
// string) with its line feed.
std::string encode_connect(const ConnectRequest& req);

struct StatusCmd {};
struct DisconnectCmd {};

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

}  // namespace corvex::protocol
