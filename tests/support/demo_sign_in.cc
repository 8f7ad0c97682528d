/*
 * Creates one authorization request, walks the provider's pages with it and redeems the code found
 * in the callback; that same request supplies the redirect address, the state to compare and the
 * code verifier, so it has to last until the exchange.
 */
#include "tests/support/demo_sign_in.h"

#include <string>

#include "client/signin/authorization.h"
#include "tests/support/oidc_sign_in.h"

namespace corvex::test {

Result<TokenSet> demo_sign_in(const EndpointConfig& config) {
  const AuthorizationRequest request = AuthorizationRequest::create(config, 49152);
  const Result<std::string> callback =
      sign_in_over_http(request.url, request.redirect_uri, "demo", "demo-password");
  if (!callback) return Error{callback.error()};
  // The state is compared before the code is used, so a callback belonging to another request is
  // never redeemed.
  if (query_value(*callback, "state") != request.state)
    return Error{"state mismatch in " + *callback};
  const std::string code = query_value(*callback, "code");
  if (code.empty()) return Error{"no code in " + *callback};
  return TokenClient::exchange_code(config, code, request.redirect_uri, request.code_verifier);
}

}  // namespace corvex::test
