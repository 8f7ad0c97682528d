// Reading the tunnel program's refusal of a gateway whose certificate is not
// the pinned one.
//
// openfortivpn checks the gateway's certificate against the configured
// SHA-256 digest (`trusted-cert`). When they differ it refuses the gateway
// and prints a block of lines that names the digest it was offered:
//
//   ERROR:  Gateway certificate validation failed, and the certificate digest is not in the local
//   whitelist. ... ERROR:      --trusted-cert 1f0e… ERROR:  or add this line to your configuration
//   file:
//   ...
//
// and the same block again when it tries to log out. One scanner per tunnel
// session reads the session's lines in order and reports the offered digest
// once. Not thread-safe: one reader at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex {

class PinMismatchScanner {
 public:
  // The digest the gateway offered (lower-case hexadecimal), on the line
  // that names it in the session's first such block; nothing otherwise.
  std::optional<std::string> feed(std::string_view line);

 private:
  bool in_refusal_ = false;  // the block's first line has come, its digest not yet
  bool reported_ = false;
};

}  // namespace corvex
