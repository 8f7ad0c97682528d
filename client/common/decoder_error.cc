#include "client/common/decoder_error.h"

#include <string_view>

namespace corvex::http {
namespace {

// The decoder's message without the input it quotes ("; last read: '…'"
// and "number overflow parsing '…'"). In a cut-off body that input is part
// of a token or a ticket, and the message goes to the log; the position and
// the kind of fault are kept. The quoted text is the body's own and may hold
// quotes, so the decoder's own tail ("; expected …") is found from the end.
std::string without_quoted_input(std::string_view message) {
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr std::string_view kExpected = "'; expected ";
  constexpr std::string_view kOverflow = " parsing '";
  if (const auto start = message.find(kLastRead); start != message.npos) {
    const auto tail = message.rfind(kExpected);
    std::string kept(message.substr(0, start));
    if (tail != message.npos && tail >= start + kLastRead.size()) kept += message.substr(tail + 1);
    return kept;
  }
  if (message.starts_with("number overflow")) {
    if (const auto quoted = message.find(kOverflow); quoted != message.npos) {
      return std::string(message.substr(0, quoted));
    }
  }
  return std::string(message);
}

}  // namespace

std::string decoder_error_text(const nlohmann::json::exception& e) {
  std::string_view reason = e.what();
  if (const auto close = reason.find("] ");
      reason.starts_with("[json.exception.") && close != reason.npos) {
    reason.remove_prefix(close + 2);
  }
  return without_quoted_input(reason);
}

}  // namespace corvex::http
