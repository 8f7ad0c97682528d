// The values of one interactive sign-in attempt's authorization request.
//
// Created once per attempt after the loopback listener is bound, owned by the
// attempt and dropped with it; nothing is stored anywhere. The verifier
// leaves the process only in the code exchange, the challenge and the state
// only in `url`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/common/endpoints.h"

namespace corvex {

struct AuthorizationRequest {
  std::string redirect_uri;    // "http://127.0.0.1:{port}/callback"
  std::string code_verifier;   // 43 characters of base64url
  std::string code_challenge;  // 43 characters: S256 of the verifier
  std::string state;           // 22 characters of base64url
  std::string url;             // the authorization URL the login window opens

  // Fresh random values on every call. `config` supplies issuer_url,
  // client_id and scope, used exactly as configured.
  static AuthorizationRequest create(const EndpointConfig& config, std::uint16_t port);
};

}  // namespace corvex
