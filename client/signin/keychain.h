// The refresh token in the desktop keychain (the freedesktop Secret Service
// on the session bus): the only credential that survives a restart.
//
// One entry: the item whose attributes `service` and `username` are "corvex"
// (kService below) and "refresh-token" (it also carries `target` =
// "default"); its secret is
// the token as UTF-8 text. Other tools may have made such an item without
// the schema attribute libsecret adds to its own, so more than one item can
// match: the one written last counts, and the next store leaves only that
// one. Each call opens the entry afresh and keeps no copy of the token.
// Every call blocks on D-Bus; any thread may call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvex {

// Why the keychain gave no answer about the token.
struct KeychainError {
  enum class Kind {
    kLocked,       // the entry (or, with none visible, the default collection) is locked
    kUnreachable,  // no Secret Service answered
  };
  Kind kind;
  std::string text;
};

class RefreshTokenStore {
 public:
  // The entry's `service`. OLV_KEYCHAIN_SERVICE, when set (valid UTF-8, not
  // empty), names another, for a demo or a development build whose sign-in
  // must not touch the installed client's.
  static constexpr char kService[] = "corvex";

  // Three answers: the stored token; nothing stored (an empty optional); or
  // no answer at all, because the keychain is locked or unreachable. A
  // secret that is not UTF-8 text counts as nothing stored. Never unlocks,
  // so start-up never waits on a password prompt.
  static Result<std::optional<std::string>, KeychainError> load();
  // Writes the token into the item written last (creating one when none
  // exists) and deletes every other matching item; the error is the
  // keychain client's message. A locked keychain is not unlocked for it.
  static Result<Unit, KeychainError> store(std::string_view token);
  // Deletes every matching item; every failure, a missing entry included,
  // is ignored.
  static void erase();
  // Asks the Secret Service to unlock the default collection, which shows
  // the service's own password prompt, and returns at once; `done` is told
  // whether it was unlocked once the prompt is answered (false also when
  // there is nothing to unlock or no service). Call it on the UI thread:
  // the prompt's answer arrives through that thread's main loop, and
  // `done` is called there.
  static void request_unlock(std::function<void(bool unlocked)> done);
};

}  // namespace corvex
