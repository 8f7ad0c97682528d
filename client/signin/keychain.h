// The refresh token in the desktop keychain (the freedesktop Secret Service
// on the session bus): the only credential that survives a restart.
//
// One entry: the item whose attributes `service` and `username` are "corvex"
// and "refresh-token" (it also carries `target` = "default"); its secret is
// the token as UTF-8 text. Each call opens the entry afresh and keeps no copy
// of the token. Every call blocks on D-Bus; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace corvex {

class RefreshTokenStore {
 public:
  // The stored token, or nothing on any failure: no entry, no Secret Service,
  // a locked keychain, more than one matching item, a secret that is not
  // UTF-8 text.
  static std::optional<std::string> load();
  // Writes the token, replacing an earlier one; the error is the keychain
  // client's message.
  static Status store(std::string_view token);
  // Deletes the entry; every failure, a missing entry included, is ignored.
  static void erase();
};

}  // namespace corvex
