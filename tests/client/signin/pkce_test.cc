/*
 * Checks the PKCE helpers in two ways: fixed inputs must encode and hash to known text, and
 * freshly made values, which can't be predicted, are checked for length, alphabet and repeats.
 */
#include "client/signin/pkce.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace corvex {
namespace {

// Used only as a set of permitted characters, so its order is irrelevant; a stray '+', '/' or '='
// fails the search.
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The span borrows the text's storage, so that storage must outlive it; the string literals used
// here do.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// RFC 7636 appendix B: the verifier's 32 octets, the verifier and its S256 challenge.
TEST(Pkce, MatchesTheRfc7636Example) {
  const std::array<unsigned char, 32> octets = {
      116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96, 125, 216, 173, 187, 186,
      22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,  88,  83,  132, 141, 121};
  EXPECT_EQ(pkce::base64url(octets), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pkce::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, Base64UrlHasNoPadding) {
  struct Case {
    std::string_view bytes;
    const char* text;
  };
  // The lengths cover each remainder modulo 3: one leftover byte gives two characters, two give
  // three. In the last case, fb ff splits into 62, 63 and 60, hence "-_8".
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},  // the two characters that differ from plain base64
  };
  for (const Case& c : cases) EXPECT_EQ(pkce::base64url(bytes_of(c.bytes)), c.text) << c.text;
}

TEST(Pkce, FreshValuesHaveTheirLengthsAndAlphabet) {
  // Shared by all rounds and all three kinds of value, so the 60 strings must all differ.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string verifier = pkce::make_verifier();
    const std::string state = pkce::make_state();
    const std::string challenge = pkce::code_challenge(verifier);
    // 32 bytes encode to 43 characters: ten full groups give 40, the last two bytes 3.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(state.size(), 22u);
    for (const std::string& value : {verifier, state, challenge}) {
      EXPECT_EQ(value.find_first_not_of(kBase64UrlAlphabet), std::string::npos) << value;
      EXPECT_TRUE(seen.insert(value).second) << "repeated: " << value;
    }
  }
}

}  // namespace
}  // namespace corvex
