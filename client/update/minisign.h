// Verification of minisign signatures (Ed25519 over a BLAKE2b-512 digest).
//
// Only what an update needs: the public key in its one-line base64 form and
// a detached signature file. Parsing and verifying are separate steps
// because a file that is not a signature at all and a signature that does
// not match are different failures for the user.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvex {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  // "ED": the signature covers the BLAKE2b-512 digest of the file (what
  // minisign makes by default). "Ed": the legacy form over the raw file,
  // which parses but never verifies.
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;                      // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted_comment
};

// The 56-character base64 text of a key: "Ed", key id, Ed25519 key.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64);

// A signature file: untrusted comment line, base64 signature line, trusted
// comment line, base64 global signature line; lines may end in CR LF and
// anything after the fourth line is ignored, as minisign does.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Accepts only a prehashed signature by `key` over exactly `data` whose
// global signature also verifies, so the trusted comment cannot be swapped.
// The error says which of these failed.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view data);

}  // namespace corvex
