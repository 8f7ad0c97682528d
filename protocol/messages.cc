#include "protocol/messages.h"

#include <nlohmann/json.hpp>

#include "protocol/io.h"
#include "protocol/utf8.h"

namespace corvex::protocol {
namespace {

using nlohmann::json;

// The Unicode white-space characters (White_Space property) in UTF-8,
// which trim_unicode_space takes off both ends of a text.
constexpr std::string_view kUnicodeSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",                                                  // U+0085
    "\xC2\xA0",                                                  // U+00A0
    "\xE1\x9A\x80",                                              // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",              // U+2000..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",                              // U+2028, U+2029
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",              // U+202F, U+205F, U+3000
};

std::string_view trim_unicode_space(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (auto sp : kUnicodeSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        changed = true;
      }
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        changed = true;
      }
    }
  }
  return s;
}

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
      {"cmd", "connect"},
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
  const std::string_view text = trim_unicode_space(line);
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
