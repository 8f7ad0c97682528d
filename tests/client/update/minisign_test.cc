/*
 * Signs a small package-like file, spoils one thing about it and checks whether parsing or
 * verifying refuses it, and with which text. For each table entry the fixture sets up two signers,
 * the entry's `change` edits the key, data or signature in a Material, and then the key is parsed,
 * the signature is parsed and the two are verified against the data, in that order. A signature
 * that must fail to parse never reaches the verifier. The tests at the end deal with public keys
 * alone.
 */
#include "client/update/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <sstream>
#include <string>

#include "tests/client/update/minisign_tool.h"
#include "tests/support/temp_dir.h"
#include "update_defaults.h"

namespace corvex {
namespace {

using test::MinisignTool;
using test::TempDir;

// Signed material for one case: the key the verifier trusts, the file's
// bytes and the signature text, each open to change before verifying.
struct Material {
  // The bare line of 56 base64 characters, without the comment line that stands above it in a key
  // file.
  std::string public_key;
  std::string data;
  std::string signature;
};

// Borrows the fixture's signers for the length of one `change` call. The path lets a case sign the
// same file again, with the other key or other options.
struct Keys {
  const MinisignTool& signer;
  const MinisignTool& other;
  std::filesystem::path file;
};

struct VerifyCase {
  const char* name;
  std::function<void(Material&, const Keys&)> change;
  // Empty: verifies. Else the start of the parse error or part of the verify error.
  const char* parse_error;
  const char* verify_error;
};

class MinisignVerify : public testing::TestWithParam<VerifyCase> {
 protected:
  // Declared before the signers, which are built with its path, and so also removed after them.
  TempDir dir_;
  MinisignTool signer_{dir_.path(), "signer"};
  MinisignTool other_{dir_.path(), "other"};
};

// Lines count from 0: untrusted comment, signature, trusted comment, global signature. Each line
// comes out ending in a line feed, and an index past the end changes nothing.
std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::istringstream in(text);
  std::string out, current;
  for (int i = 0; std::getline(in, current); ++i) out += (i == index ? line : current) + "\n";
  return out;
}

// The signature line of `signature` with its key id bytes replaced by
// those of `public_key`, re-encoded.
std::string with_key_id_of(const std::string& signature, const std::string& public_key) {
  const auto decode = [](const std::string& text) {
    // Decoded bytes are fewer than the characters they come from, so the text's own size is room
    // enough; the real length is set afterwards.
    std::string raw(text.size(), '\0');
    std::size_t length = 0;
    // An EXPECT because the lambda returns a value, which googletest's ASSERT macros do not allow.
    EXPECT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), text.data(),
                          text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    raw.resize(length);
    return raw;
  };
  std::istringstream in(signature);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  std::string raw = decode(line);
  // Key and signature both start with two algorithm bytes and eight key id bytes. Only bytes 2 to
  // 9 are swapped, so the algorithm and the 64 signature bytes stay the other key's.
  raw.replace(2, 8, decode(public_key).substr(2, 8));
  // The length macro counts the terminating NUL: 74 raw bytes give 100 characters and a size of
  // 101.
  std::string encoded(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(),
                    reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  return replace_line(signature, 1, encoded);
}

TEST_P(MinisignVerify, AcceptsOnlyAnUntouchedPrehashedSignatureByTheKey) {
  const auto file = dir_ / "corvex_0.1.2_amd64.deb";
  // The explicit length keeps the zero byte in the middle, where a C string would end.
  // OneByteChanged flips a bit at index 9, turning the first e of "debian" (0x65) into d (0x64).
  test::write_file(file, std::string("!<arch>\ndebian-binary   \0\x01\x02 package bytes", 40));
  // Signed before `change` runs, so edits to the data or the key afterwards no longer fit the
  // signature.
  Material m{signer_.public_key(), test::read_file(file),
             signer_.sign(file, {"-t", "corvex 0.1.2"})};
  GetParam().change(m, Keys{signer_, other_, file});

  // No case breaks the key's format, so a failure here points at the setup.
  const auto key = parse_minisign_public_key(m.public_key);
  ASSERT_TRUE(key.ok()) << key.error();
  const auto signature = parse_minisign_signature(m.signature);
  // An empty string, not a null pointer, stands for "no error", as the pointer is read in every
  // case.
  if (*GetParam().parse_error != '\0') {
    ASSERT_FALSE(signature.ok());
    EXPECT_EQ(signature.error(), GetParam().parse_error);
    return;
  }
  ASSERT_TRUE(signature.ok()) << signature.error();
  const auto verified = verify_minisign(*key, *signature, m.data);
  if (*GetParam().verify_error == '\0') {
    EXPECT_TRUE(verified.ok()) << verified.error();
    // The comment comes back without its "trusted comment: " prefix, and in the CR LF case without
    // a stray CR.
    EXPECT_EQ(signature->trusted_comment, "corvex 0.1.2");
  } else {
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error(), GetParam().verify_error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    RealMinisign, MinisignVerify,
    testing::Values(
        VerifyCase{"Valid", [](Material&, const Keys&) {}, "", ""},
        VerifyCase{"ValidWithCrLfLines",
                   [](Material& m, const Keys&) {
                     // A CR left on the trusted comment would also spoil the global signature,
                     // which covers that text.
                     std::string crlf;
                     for (char c : m.signature)
                       crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
                     m.signature = crlf;
                   },
                   "", ""},
        VerifyCase{"AnotherKey",
                   [](Material& m, const Keys& k) { m.signature = k.other.sign(k.file); }, "",
                   "the signature was made by another key"},
        VerifyCase{"AnotherKeyTrusted",
                   [](Material& m, const Keys& k) { m.public_key = k.other.public_key(); }, "",
                   "the signature was made by another key"},
        VerifyCase{"AnotherKeyWithForgedKeyId",  // the right key id alone proves nothing
                   [](Material& m, const Keys& k) {
                     // The trusted id gets past the comparison that stops AnotherKey, so the
                     // refusal has to come from the signature check itself.
                     m.signature = with_key_id_of(k.other.sign(k.file), k.signer.public_key());
                   },
                   "", "the signature does not match the file"},
        VerifyCase{"OneByteChanged", [](Material& m, const Keys&) { m.data[9] ^= 0x01; }, "",
                   "the signature does not match the file"},
        VerifyCase{"OneByteAppended", [](Material& m, const Keys&) { m.data.push_back('\0'); }, "",
                   "the signature does not match the file"},
        VerifyCase{"TrustedCommentChanged",
                   [](Material& m, const Keys&) {
                     // The file's own signature still holds here; only the global one covers the
                     // trusted comment.
                     m.signature = replace_line(m.signature, 2, "trusted comment: corvex 9.9.9");
                   },
                   "", "the global signature does not match the trusted comment"},
        VerifyCase{"LegacySignature",
                   [](Material& m, const Keys& k) {
                     // Made by the trusted key over the untouched file, and it parses; the
                     // verifier turns it down for its kind alone.
                     m.signature = k.signer.sign(k.file, {"-l", "-t", "corvex 0.1.2"});
                   },
                   "", "legacy signature over the raw file refused"},
        VerifyCase{"HtmlPage",
                   [](Material& m, const Keys&) {
                     m.signature =
                         "<!DOCTYPE html>\n<html><head><title>Not Found</title></head>\n"
                         "<body><h1>404</h1></body>\n</html>\n";
                   },
                   "the first line is not an untrusted comment", ""},
        VerifyCase{"TrustedCommentMissing",
                   [](Material& m, const Keys&) {
                     // The text stays and only the prefix goes, so the line is no longer
                     // recognised.
                     m.signature = replace_line(m.signature, 2, "corvex 0.1.2");
                   },
                   "the third line is not a trusted comment", ""},
        VerifyCase{"GlobalSignatureMissing",
                   [](Material& m, const Keys&) {
                     // Searching from the second last character skips the final line feed and
                     // finds the one that ends the third line. With "a\nb\nc\nd\n", of size 8, the
                     // search starts at 6, finds 5 and keeps "a\nb\nc\n".
                     m.signature =
                         m.signature.substr(0, m.signature.rfind('\n', m.signature.size() - 2) + 1);
                   },
                   "no global signature line", ""},
        VerifyCase{"SignatureLineTruncated",
                   [](Material& m, const Keys&) {
                     std::istringstream in(m.signature);
                     std::string line;
                     std::getline(in, line);
                     std::getline(in, line);
                     // 96 characters are 24 whole base64 groups, so the line still decodes and
                     // only its length is wrong.
                     m.signature = replace_line(m.signature, 1, line.substr(0, 96));
                   },
                   "the signature line is not 100 characters of base64", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvex

namespace corvex {
namespace {

TEST(MinisignPublicKey, BuiltInKeyIsTheProjectReleaseKey) {
  const auto lines = test::read_file(std::string(CORVEX_SOURCE_DIR) + "/packaging/release-key.pub");
  // The line feeds on both sides make the key match a whole line of the file, not a part of one.
  EXPECT_NE(lines.find(std::string("\n") + build::kReleasePublicKey + "\n"), std::string::npos);
  EXPECT_TRUE(parse_minisign_public_key(build::kReleasePublicKey).ok());
}

TEST(MinisignPublicKey, RefusesMalformedKeys) {
  const std::string key = build::kReleasePublicKey;
  const std::string not_base64 = "public key is not 56 characters of base64";
  // Cutting to 52 or adding four characters leaves whole base64 groups, so length alone decides
  // there. The asterisk case has the right length and one character outside the alphabet, and the
  // leading space shows that nothing is trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {key.substr(0, 52), not_base64},
      {key + "AAAA", not_base64},
      {" " + key, not_base64},
      {key.substr(0, 55) + "*", not_base64},
      {"", not_base64},
      {std::string(56, 'A'), "public key is not an Ed25519 key"},  // 42 zero bytes
  };
  for (const auto& [text, error] : cases) {
    const auto parsed = parse_minisign_public_key(text);
    // The quotes make the empty text and the leading space visible in a failure message.
    ASSERT_FALSE(parsed.ok()) << '"' << text << '"';
    EXPECT_EQ(parsed.error(), error) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace corvex
