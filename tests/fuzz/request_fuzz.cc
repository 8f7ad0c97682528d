// Feeds arbitrary bytes to the helper's request parser, which sees whatever
// any local user sends to a root service, and follows an accepted `connect`
// into the configuration file it would write.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "protocol/messages.h"
#include "protocol/tunnel_conf.h"

namespace {

void check_conf(const corvex::protocol::ConnectRequest& r) {
  const auto text = corvex::protocol::format_tunnel_conf(r);
  if (!text) return;  // a value with a control character: refused, nothing written
  // Whatever the values, the file holds exactly the five keys, in order
  // (trusted-cert once per pinned digest), and no control character but the
  // line feeds that end them.
  std::string_view rest = *text;
  const auto take_line = [&rest](std::string_view key) {
    if (!rest.starts_with(key)) __builtin_trap();
    const auto feed = rest.find('\n');
    if (feed == std::string_view::npos) __builtin_trap();
    for (const char c : rest.substr(0, feed)) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    }
    rest.remove_prefix(feed + 1);
  };
  for (std::string_view key :
       {"host = ", "port = ", "username = ", "password = ", "trusted-cert = "})
    take_line(key);
  while (!rest.empty()) take_line("trusted-cert = ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto request = corvex::protocol::parse_request(line);
  if (const auto* connect = std::get_if<corvex::protocol::ConnectRequest>(&request)) {
    check_conf(*connect);
    // Whatever was accepted must survive a round trip through the client's encoder.
    const auto again = corvex::protocol::parse_request(corvex::protocol::encode_connect(*connect));
    const auto* back = std::get_if<corvex::protocol::ConnectRequest>(&again);
    if (!back || back->host != connect->host || back->ticket != connect->ticket ||
        back->realm != connect->realm) {
      __builtin_trap();
    }
  }
  return 0;
}
