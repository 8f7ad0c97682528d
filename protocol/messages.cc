#include "protocol/messages.h"

#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "base/io.h"
#include "base/utf8.h"

namespace corvex::protocol {
namespace {

using nlohmann::json;

std::string string_member(const json& obj, const char* key, std::string fallback = {}) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

ConnectRequest read_command(const json& value, std::type_identity<ConnectRequest>) {
  return ConnectRequest{
      {
          .host = string_member(value, "host"),
          .port = string_member(value, "port"),
          .username = string_member(value, "username"),
          .ticket = string_member(value, "ticket"),
          .trusted_cert = string_member(value, "trusted_cert"),
      },
      string_member(value, "realm", kDefaultRealm),
  };
}
StatusCmd read_command(const json&, std::type_identity<StatusCmd>) { return {}; }
DisconnectCmd read_command(const json&, std::type_identity<DisconnectCmd>) { return {}; }

// The command whose name is `name`, read from the request object.
template <std::size_t... I>
Request command_named(std::string_view name, const json& value, std::index_sequence<I...>) {
  Request request = ParseError::kUnknownCmd;
  (void)((name == kCommandNames[I]
              ? (request = read_command(
                     value, std::type_identity<std::variant_alternative_t<I, Command>>{}),
                 true)
              : false) ||
         ...);
  return request;
}

// The error texts of the fixed refusals; spawn errors carry a prefix instead.
constexpr std::pair<std::string_view, ReplyError> kErrorTexts[] = {
    {"unauthorized", ReplyError::kUnauthorized},
    {"bad json", ReplyError::kBadJson},
    {"unknown cmd", ReplyError::kUnknownCmd},
    {"already connected", ReplyError::kAlreadyConnected},
    {"write conf failed", ReplyError::kWriteConfFailed},
    {"gateway not allowed", ReplyError::kGatewayNotAllowed},
};
constexpr std::string_view kSpawnPrefix = "spawn: ";

ReplyError error_of(std::string_view text) {
  for (const auto& [known, error] : kErrorTexts) {
    if (text == known) return error;
  }
  return text.starts_with(kSpawnPrefix) ? ReplyError::kSpawn : ReplyError::kOther;
}

bool is_true(const json& obj, const char* key) {
  const auto member = obj.find(key);
  return member != obj.end() && member->is_boolean() && member->get<bool>();
}

}  // namespace

std::string spawn_error_reply(int err) {
  json reply = {{"error", std::string(kSpawnPrefix) + os_error_text(err)}};
  return reply.dump() + "\n";
}

std::string encode_connect(const ConnectRequest& req) {
  // nlohmann's default object keeps keys sorted by byte order, which is the
  // order the wire format fixes; dump() escapes quotes, backslashes and
  // control characters and leaves other UTF-8 as it is.
  json obj = {
      {"cmd", kCommandName<ConnectRequest>},
      {"host", req.host},
      {"port", req.port},
      {"realm", req.realm},
      {"ticket", req.ticket},
      {"trusted_cert", req.trusted_cert},
      {"username", req.username},
  };
  return obj.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Request parse_request(std::string_view line) {
  if (!is_valid_utf8(line)) return ParseError::kNotUtf8;
  const std::string_view text = trim_white_space(line);
  // nlohmann's whole-input parse allows only JSON white space (space, tab,
  // line feed, carriage return) after the value, which is the rule here.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return ParseError::kBadJson;
  if (!value.is_object()) return ParseError::kUnknownCmd;
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return ParseError::kUnknownCmd;
  return command_named(cmd->get_ref<const std::string&>(), value,
                       std::make_index_sequence<kCommandNames.size()>{});
}

Reply read_reply(std::string_view line) {
  if (!is_valid_utf8(line)) return {};
  const json value = json::parse(trim_white_space(line), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return {};
  Reply reply{
      .running = is_true(value, "running"),
      .ipv6_blocked = is_true(value, "ipv6_blocked"),
      .ok = is_true(value, "ok"),
  };
  if (const auto error = value.find("error"); error != value.end() && error->is_string()) {
    reply.error_text = error->get<std::string>();
    reply.error = error_of(reply.error_text);
  }
  return reply;
}

bool is_error_line(std::string_view line) {
  return line.find("\"error\"") != std::string_view::npos;
}

}  // namespace corvex::protocol
