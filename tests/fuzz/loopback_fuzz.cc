// Feeds arbitrary bytes to the loopback redirect parser: any local process
// can connect to the sign-in's listener and send whatever it likes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/utf8.h"
#include "client/common/url_encoding.h"
#include "client/signin/loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvex::LoopbackReceiver;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto params = LoopbackReceiver::parse_request(bytes)) {
    // The sign-in compares and forwards these as text: they must be UTF-8.
    for (const std::string* field : {&params->code, &params->state, &params->error}) {
      if (!corvex::is_valid_utf8(*field)) __builtin_trap();
    }
  }

  // Decoding never grows a value, and every valid UTF-8 text survives a
  // round trip through the authorization URL's encoder.
  if (corvex::percent_decode(bytes).size() > bytes.size()) __builtin_trap();
  if (corvex::is_valid_utf8(bytes)) {
    const auto again = LoopbackReceiver::parse_request(
        "GET /callback?code=" + corvex::percent_encode(bytes) + " HTTP/1.1\r\n");
    if (!again || again->code != bytes) __builtin_trap();
  }
  return 0;
}
