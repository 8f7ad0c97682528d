// PKCE (RFC 7636, method S256) pieces: fresh random values in base64url and
// the code challenge of a verifier. Randomness and SHA-256 come from
// libsodium, which is initialised on first use; when it cannot be (no secure
// random source at all) the drawing functions throw std::runtime_error rather
// than hand out guessable values.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace corvex::pkce {

// RFC 4648 section 5 alphabet, no "=" padding.
std::string base64url(std::span<const unsigned char> bytes);

// `count` bytes from the operating system's secure random source, in base64url.
std::string random_base64url(std::size_t count);

// 32 random bytes in base64url: 43 characters.
std::string make_verifier();
// 16 random bytes in base64url: 22 characters.
std::string make_state();

// base64url of SHA-256 over the verifier's bytes: 43 characters.
std::string code_challenge(std::string_view verifier);

}  // namespace corvex::pkce
