/*
 * Encodes text for query strings and form bodies, and decodes percent escapes. Both encoders go
 * through append_encoded and differ in the punctuation they keep and in how they write a space.
 * The work is done byte by byte, so a multi-byte UTF-8 character becomes several escapes.
 */
#include "client/common/url_encoding.h"

namespace corvex {
namespace {

bool is_ascii_alphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Appends `text` with every byte that is neither alphanumeric nor in `kept`
// written as "%" and two upper-case hexadecimal digits; with `space_as_plus`
// a space becomes "+".
void append_encoded(std::string& out, std::string_view text, std::string_view kept,
                    bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alphanumeric(c) || kept.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      // Byte 0x2F gives the digits 2 and F. The shift needs the unsigned c: a negative char would
      // index outside kHex.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_encoded(out, value, "-._~", false);
  return out;
}

std::string form_urlencode(
    const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each pair adds at least "=", so out is empty only before the first pair, even when names and
    // values are empty.
    if (!out.empty()) out += '&';
    append_encoded(out, name, "*-._", true);
    out += '=';
    append_encoded(out, value, "*-._", true);
  }
  return out;
}

std::string percent_decode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      const int high = hex_value(value[i + 1]);
      const int low = hex_value(value[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high << 4 | low);
        // Together with the loop's own step this passes the whole escape, so a decoded "%" is not
        // read again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

}  // namespace corvex
