// Where the client's outside services live and how it names itself to the
// identity server.
//
// One record per connect attempt, read from the process environment with
// built-in defaults (the defaults are build settings). Every field is owned
// text; nothing here parses, normalises or validates a URL.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace corvex {

enum class SignInMode { Window, Browser };

struct EndpointConfig {
  std::string issuer_url;    // OLV_KEYCLOAK: base URL of the OpenID Connect realm
  std::string client_id;     // OLV_CLIENT_ID: public OAuth client id
  std::string scope;         // OLV_SCOPE: scope of the authorization request
  std::string bridge_url;    // OLV_BRIDGE: base URL of the ticket bridge
  std::string gateway;       // OLV_VPN: gateway as host, colon, port
  std::string trusted_cert;  // OLV_TRUSTED_CERT: SHA-256 pin of the gateway's certificate
  SignInMode sign_in = SignInMode::Window;

  // Each field takes its variable when that is set, valid UTF-8 and not
  // empty (used unchanged, spaces included), else the built-in default.
  static EndpointConfig from_env();

  // The built-in values, as used when no variable is set.
  static EndpointConfig defaults();

  // Splits at the last colon into (host, port); without a colon the whole
  // text is the host and the port is "443". The port stays text: it is
  // passed on exactly as split off, even when empty.
  static std::pair<std::string, std::string> split_gateway(std::string_view gateway);
};

}  // namespace corvex
