// Feeds arbitrary bytes to the minisign signature parser and verifier: the
// signature file comes from the download server, or from whoever stands
// between it and the client.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/update/minisign.h"
#include "update_defaults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const auto key = corvex::parse_minisign_public_key(corvex::build::kReleasePublicKey);
  if (!key.ok()) __builtin_trap();

  const auto signature = corvex::parse_minisign_signature(bytes);
  if (signature.ok()) {
    // The trusted comment is one line taken from the input, never made up.
    const auto& comment = signature->trusted_comment;
    if (comment.find('\n') != std::string::npos || bytes.find(comment) == std::string_view::npos) {
      __builtin_trap();
    }
    // Nobody but the release key's holder can make a signature that
    // verifies, so none made from fuzzed bytes may, whatever it signs.
    if (corvex::verify_minisign(*key, *signature, bytes).ok() ||
        corvex::verify_minisign(*key, *signature, "").ok()) {
      __builtin_trap();
    }
  }
  (void)corvex::parse_minisign_public_key(bytes);
  return 0;
}
