/*
 * Rewrites text one decoded UTF-8 sequence at a time, replacing or escaping what a log line must
 * not hold.
 */
#include "client/common/utf8.h"

namespace corvex {

std::string escape_control_characters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::string_view rest(text);
  while (!rest.empty()) {
    const Utf8Sequence c = next_utf8_sequence(rest);
    const char32_t code = c.code_point;
    if (!c.valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD, as utf8_lossy writes it
    } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      out += "\\u00";
      // Codes reaching this branch end at 0x9F, so two digits are enough: U+0085 gives 8 and 5.
      out += kHex[code >> 4];
      out += kHex[code & 0x0F];
    } else {
      out.append(rest.substr(0, c.length));
    }
    rest.remove_prefix(c.length);
  }
  return out;
}

}  // namespace corvex
