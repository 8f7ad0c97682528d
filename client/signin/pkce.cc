#include "client/signin/pkce.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace corvex::pkce {
namespace {

// sodium_init is thread-safe and idempotent. Without a secure random source
// a sign-in must not go on with guessable values, so this throws; the
// worker thread's entry point catches it.
void require_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

}  // namespace

std::string base64url(std::span<const unsigned char> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kVariant);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::string random_base64url(std::size_t count) {
  require_sodium();
  std::vector<unsigned char> bytes(count);
  randombytes_buf(bytes.data(), bytes.size());
  std::string text = base64url(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

std::string make_verifier() { return random_base64url(32); }
std::string make_state() { return random_base64url(16); }

std::string code_challenge(std::string_view verifier) {
  require_sodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  return base64url(digest);
}

}  // namespace corvex::pkce
