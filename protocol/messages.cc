#include "protocol/messages.h"

#include <nlohmann/json.hpp>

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

}  // namespace

std::string spawn_error_reply(int err) {
  json reply = {{"error", "spawn: " + os_error_text(err)}};
  return reply.dump() + "\n";
}

std::string encode_connect(const ConnectRequest& req) {
  // nlohmann's default object keeps keys sorted by byte order, which is the
  // order the wire format fixes; dump() escapes quotes, backslashes and
  // control characters and leaves other UTF-8 as it is.
  json obj = {
      {"cmd", "connect"},         {"host", req.host},     {"port", req.port},
      {"realm", req.realm},       {"ticket", req.ticket}, {"trusted_cert", req.trusted_cert},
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
  const auto& name = cmd->get_ref<const std::string&>();
  if (name == "status") return StatusCmd{};
  if (name == "disconnect") return DisconnectCmd{};
  if (name == "connect") {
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
  return ParseError::kUnknownCmd;
}

}  // namespace corvex::protocol
