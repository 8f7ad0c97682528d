/*
 * Gathers one attempt's redirect address, PKCE pair and state, then joins them with the configured
 * issuer, client id and scope into the URL to open.
 */
#include "client/signin/authorization.h"

#include "client/common/url_encoding.h"
#include "client/signin/identity.h"
#include "client/signin/pkce.h"

namespace corvex {

AuthorizationRequest AuthorizationRequest::create(const EndpointConfig& config,
                                                  std::uint16_t port) {
  AuthorizationRequest request;
  request.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  request.code_verifier = pkce::make_verifier();
  // Needs the verifier set first, since the challenge is derived from it.
  request.code_challenge = pkce::code_challenge(request.code_verifier);
  request.state = pkce::make_state();
  // The challenge and the state are base64url, which needs no encoding.
  request.url = authorization_endpoint(config.issuer_url) +
                "?response_type=code&client_id=" + percent_encode(config.client_id) +
                "&redirect_uri=" + percent_encode(request.redirect_uri) +
                "&scope=" + percent_encode(config.scope) +
                "&code_challenge=" + request.code_challenge +
                "&code_challenge_method=S256&state=" + request.state;
  return request;
}

}  // namespace corvex
