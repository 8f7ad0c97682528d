/*
 * Pins two encoders and one decoder for URLs and form bodies through tables of input and exact
 * output. The encoders differ on purpose: a space becomes %20 in percent_encode but a plus in
 * form_urlencode. percent_decode leaves a plus alone, so it undoes the first and not the second.
 */
#include "client/common/url_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  struct Case {
    const char* value;
    const char* encoded;
  };
  // Encoding goes by bytes, with upper-case digits: 中 is three bytes in UTF-8 and becomes three
  // escapes.
  const Case cases[] = {
      {"vpn-cli", "vpn-cli"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"openid email offline_access", "openid%20email%20offline_access"},
      {"http://127.0.0.1:8080/callback", "http%3A%2F%2F127.0.0.1%3A8080%2Fcallback"},
      {"a+b&c=d?e#f%g", "a%2Bb%26c%3Dd%3Fe%23f%25g"},
      {"中", "%E4%B8%AD"},
      {"\x7f\x01", "%7F%01"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.value), c.encoded) << c.value;
}

TEST(FormUrlencode, EncodesEveryByteButTheKeptSet) {
  // Unlike percent_encode, this set keeps "*" and escapes "~". The explicit length keeps the zero
  // byte in the last value.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"vpn-cli", "vpn-cli"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"a&b=c", "a%26b%3Dc"},
      {"*-._", "*-._"},
      {"~!'()", "%7E%21%27%28%29"},
      {"http://127.0.0.1:8080/callback", "http%3A%2F%2F127.0.0.1%3A8080%2Fcallback"},
      {"é中", "%C3%A9%E4%B8%AD"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& [value, encoded] : values) {
    EXPECT_EQ(form_urlencode({{"k", value}}), "k=" + encoded) << value;
  }
  // Names are encoded like values, pairs keep their order, and an empty value still gets its "=".
  EXPECT_EQ(form_urlencode({{"grant type", "x"}, {"b", ""}, {"c", "&"}}), "grant+type=x&b=&c=%26");
  EXPECT_EQ(form_urlencode({}), "");
}

TEST(PercentDecode, DecodesEscapesOfEitherCaseAndKeepsEverythingElse) {
  struct Case {
    std::string_view value;
    std::string_view decoded;
  };
  // In "%%41" the first percent sign has no two digits after it and stays, and scanning goes on at
  // the next character, so "%41" still becomes "A".
  const Case cases[] = {
      {"User%20cancelled", "User cancelled"},
      {"%e4%B8%aD", "中"},
      {"a+b", "a+b"},  // a plus is no space here
      {"a%2Bb", "a+b"},
      {"%zz%4", "%zz%4"},  // no two hexadecimal digits: kept
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%00%FF", std::string_view("\0\xFF", 2)},  // bytes, not necessarily UTF-8
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.value), c.decoded) << c.value;
}

}  // namespace
}  // namespace corvex
