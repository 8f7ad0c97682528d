/*
 * Turns minisign keys and signature files into fixed-size fields and verifies them with libsodium.
 * Both parsers decode base64 to an exact length and cut the bytes up by offset, so verify_minisign
 * works on arrays whose sizes are settled. It compares key ids, refuses the legacy algorithm, then
 * makes two Ed25519 checks with the same key: one over the file's digest, one over the signature
 * joined to the trusted comment.
 */
#include "client/update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace corvex {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Strict standard base64 of exactly `size` bytes: no spaces, nothing after.
template <std::size_t N>
bool decode_base64(std::string_view text, std::array<std::uint8_t, N>& out) {
  std::array<std::uint8_t, N + 1> buffer{};  // one spare byte shows an overlong input
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can report success although it stopped at a character it does
  // not know, so the end is compared with the end of the text. The length test catches input that
  // is valid but too short or one byte too long.
  if (sodium_base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != N) {
    return false;
  }
  std::copy_n(buffer.begin(), N, out.begin());
  return true;
}

// The next line without its line end; false when the text is used up.
bool next_line(std::string_view& text, std::string_view& line) {
  // An empty line in the middle still counts as a line; only used-up text returns false.
  // "a\r\n\nb" gives "a", "" and "b", the last without needing a line feed.
  if (text.empty()) return false;
  const auto lf = text.find('\n');
  line = text.substr(0, lf);
  text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return true;
}

bool sodium_ready() {
  // sodium_init() may be called from any thread, any number of times.
  static const bool ready = sodium_init() >= 0;
  // The static runs sodium_init() once and keeps its outcome, so a failure is also remembered. A
  // return of 1 means it was already initialised, hence the test for >= 0.
  return ready;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64) {
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42, which base64 writes as 56 characters
  // without padding.
  std::array<std::uint8_t, 42> raw{};
  if (!decode_base64(base64, raw)) return Error{"public key is not 56 characters of base64"};
  if (raw[0] != 'E' || raw[1] != 'd') return Error{"public key is not an Ed25519 key"};
  MinisignPublicKey key;
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string_view untrusted, encoded, trusted, encoded_global;
  if (!next_line(text, untrusted) || !untrusted.starts_with(kUntrustedPrefix)) {
    return Error{"the first line is not an untrusted comment"};
  }
  if (!next_line(text, encoded)) return Error{"no signature line"};
  if (!next_line(text, trusted) || !trusted.starts_with(kTrustedPrefix)) {
    return Error{"the third line is not a trusted comment"};
  }
  if (!next_line(text, encoded_global)) return Error{"no global signature line"};

  // 2 + 8 + 64 = 74 bytes, written as 100 characters including one of padding.
  std::array<std::uint8_t, 74> raw{};
  if (!decode_base64(encoded, raw))
    return Error{"the signature line is not 100 characters of base64"};
  MinisignSignature signature;
  std::copy_n(raw.begin(), 2, signature.algorithm.begin());
  std::copy_n(raw.begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw.begin() + 10, 64, signature.signature.begin());
  // The legacy "Ed" passes here so that verify_minisign can refuse it with a message of its own.
  if (signature.algorithm[0] != 'E' ||
      (signature.algorithm[1] != 'D' && signature.algorithm[1] != 'd')) {
    return Error{"unknown signature algorithm"};
  }
  if (!decode_base64(encoded_global, signature.global_signature)) {
    return Error{"the global signature line is not 88 characters of base64"};
  }
  signature.trusted_comment = trusted.substr(kTrustedPrefix.size());
  return signature;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view data) {
  if (!sodium_ready()) return Error{"libsodium could not be initialised"};
  // The key id is only a label: a match proves nothing, but a mismatch gives a clearer error than
  // a failed signature check would.
  if (signature.key_id != key.key_id) return Error{"the signature was made by another key"};
  if (signature.algorithm[1] != 'D') return Error{"legacy signature over the raw file refused"};

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64, "minisign prehashes with BLAKE2b-512");
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  // The signed message is the 64-byte digest, not the file itself.
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0) {
    return Error{"the signature does not match the file"};
  }

  // The global signature covers the 64 signature bytes followed directly by the comment text,
  // without its prefix. A 40-byte comment makes a message of 104 bytes. This order must stay, or
  // genuine signatures stop verifying.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return Error{"the global signature does not match the trusted comment"};
  }
  return ok_status();
}

}  // namespace corvex
