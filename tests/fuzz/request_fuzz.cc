// Feeds arbitrary bytes to the helper's request parser, which sees whatever
// any local user sends to a root service.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto request = corvex::protocol::parse_request(line);
  if (const auto* connect = std::get_if<corvex::protocol::ConnectRequest>(&request)) {
    // Whatever was accepted must survive a round trip through the client's encoder.
    const auto again = corvex::protocol::parse_request(corvex::protocol::encode_connect(*connect));
    if (!std::holds_alternative<corvex::protocol::ConnectRequest>(again)) __builtin_trap();
  }
  return 0;
}
