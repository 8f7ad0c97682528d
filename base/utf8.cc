/*
 * Decodes UTF-8 one sequence at a time, with next_utf8_sequence as the single decoder under the
 * other functions. It asks classify what the lead byte permits, then takes continuation bytes
 * while they fit. The callers step forward by the returned length, which is at least 1 even for
 * invalid input, so their loops end.
 */
#include "base/utf8.h"

namespace corvex {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence `lead` starts (0 when it starts none),
// the allowed range of its second byte (later bytes are 80..BF) and the
// code point bits the lead byte carries.
struct Lead {
  std::size_t length;
  unsigned char low;
  unsigned char high;
  unsigned char bits;
};

// The narrowed second-byte ranges keep out what strict UTF-8 forbids: E0 9F would begin an
// overlong form, ED A0 a surrogate such as U+D800, F0 8F an overlong form and F4 90 a value above
// U+10FFFF. C0, C1 and F5 upwards start nothing and reach the last return.
Lead classify(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0, lead};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF, static_cast<unsigned char>(lead & 0x1F)};
  const auto three = static_cast<unsigned char>(lead & 0x0F);
  if (lead == 0xE0) return {3, 0xA0, 0xBF, three};
  if (lead == 0xED) return {3, 0x80, 0x9F, three};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF, three};
  const auto four = static_cast<unsigned char>(lead & 0x07);
  if (lead == 0xF0) return {4, 0x90, 0xBF, four};
  if (lead == 0xF4) return {4, 0x80, 0x8F, four};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF, four};
  return {0, 0, 0, 0};
}

}  // namespace

Utf8Sequence next_utf8_sequence(std::string_view bytes) {
  const Lead lead = classify(static_cast<unsigned char>(bytes[0]));
  if (lead.length == 0) return {.code_point = 0, .length = 1, .valid = false, .cut_short = false};
  char32_t code_point = lead.bits;
  // Take continuation bytes while they still fit a well-formed sequence.
  std::size_t taken = 1;
  while (taken < lead.length && taken < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[taken]);
    const unsigned char low = taken == 1 ? lead.low : 0x80;
    const unsigned char high = taken == 1 ? lead.high : 0xBF;
    if (c < low || c > high) break;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    code_point = code_point << 6 | (c & 0x3F);
    ++taken;
  }
  if (taken == lead.length)
    return {.code_point = code_point, .length = taken, .valid = true, .cut_short = false};
  // E2 82 at the end of the bytes is cut short; E2 followed by 28 is not, because a byte that does
  // not fit stopped the loop.
  return {.code_point = 0, .length = taken, .valid = false, .cut_short = taken == bytes.size()};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence sequence = next_utf8_sequence(text);
    if (!sequence.valid) return false;
    text.remove_prefix(sequence.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence sequence = next_utf8_sequence(bytes);
    if (sequence.valid) {
      out.append(bytes.substr(0, sequence.length));
    } else {
      out += kReplacement;
    }
    bytes.remove_prefix(sequence.length);
  }
  return out;
}

std::size_t incomplete_utf8_tail(std::string_view text) {
  // A proper prefix has at most three bytes. For "a" E2 82, length 3 starts at the valid "a" and
  // fails, then length 2 matches.
  for (std::size_t length = text.size() < 3 ? text.size() : 3; length > 0; --length) {
    const std::string_view tail = text.substr(text.size() - length);
    const Utf8Sequence sequence = next_utf8_sequence(tail);
    if (sequence.cut_short && sequence.length == length) return length;
  }
  return 0;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // These starting values mean nothing was found yet, so text that is all white space ends with
  // begin >= end and gives an empty view. For " a b " the scan ends with begin 1 and end 4, which
  // keeps the inner space.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence c = next_utf8_sequence(text.substr(at));
    if (!c.valid || !is_white_space(c.code_point)) {
      if (begin == text.size()) begin = at;
      end = at + c.length;
    }
    at += c.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace corvex
