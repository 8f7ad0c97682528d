// The client's side of the identity server's token endpoint: trades an
// authorization code (with its PKCE verifier) or a stored refresh token for
// a new token set.
//
// A public client: no secret, no client authentication. Each call builds and
// drops its own HTTP client, so calls share nothing; each blocks its thread
// for at most `timeout`. Nothing is retried and the keychain is not touched:
// the caller decides what to keep.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/common/cancel_token.h"
#include "client/common/endpoints.h"

namespace corvex {

struct TokenSet {
  std::string access_token;  // any JSON string, also an empty one
  // Present when the answer held a string "refresh_token"
  std::optional<std::string> refresh_token;
};

// A failed refresh grant. Only a refusal by the identity server itself
// (400 or 401 with an OAuth error object, such as "invalid_grant") says
// that the token is dead; no answer (name resolution, connection, TLS,
// time-out) or any other answer (a 5xx, a proxy's page) says nothing about
// the token, which the caller should then keep for a later try. The code
// exchange fails the same way: `token_refused` then says the code was.
struct RefreshError {
  std::string text;
  bool token_refused = false;
  // The server answered at all (any status, a body that is no token set):
  // it was reached, whatever it said.
  bool answered = false;
};

class TokenClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(20);

  // The authorization_code grant. A refusal reads "token 端点 <status>:
  // <first 160 characters of the body>".
  static Result<TokenSet, RefreshError> exchange_code(const EndpointConfig& config,
                                                      std::string_view code,
                                                      std::string_view redirect_uri,
                                                      std::string_view code_verifier,
                                                      std::chrono::milliseconds timeout = kTimeout,
                                                      const CancelToken* cancel = nullptr);

  // The refresh_token grant. A refusal reads "refresh <status>: <first 160
  // characters of the body>". The answer may carry a new refresh token.
  static Result<TokenSet, RefreshError> refresh(const EndpointConfig& config,
                                                std::string_view refresh_token,
                                                std::chrono::milliseconds timeout = kTimeout,
                                                const CancelToken* cancel = nullptr);
};

}  // namespace corvex
