// Where the client's outside services live and how it names itself to the
// identity server.
//
// One record per connect attempt. Each field takes, lowest first, its
// built-in default (a build setting), the organisation's value from
// /etc/corvex (config/organisation_config.h), then the process's OLV_*
// variable, which stays for development and tests. Every field is owned
// text; nothing here parses, normalises or validates a URL.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "config/organisation_config.h"

namespace corvex {

struct EndpointConfig {
  std::string issuer_url;  // OLV_KEYCLOAK: base URL of the OpenID Connect realm
  std::string client_id;   // OLV_CLIENT_ID: public OAuth client id
  std::string scope;       // OLV_SCOPE: scope of the authorization request
  std::string bridge_url;  // OLV_BRIDGE: base URL of the ticket bridge
  std::string gateway;     // OLV_VPN: gateway as host, colon, port
  // OLV_TRUSTED_CERT: the SHA-256 pins of the gateway's certificate, ","
  // between them (the helper request's form); [endpoints] trusted-cert.
  std::string trusted_cert;
  config::SignIn sign_in = config::SignIn::kWindow;  // [policy] sign-in; no variable

  // Reads /etc/corvex (logging every value it cannot use) and the
  // variables. A variable counts when it is set, valid UTF-8 and not empty
  // (used unchanged, spaces included).
  static EndpointConfig from_env();

  // The same from an organisation's configuration already read (and the
  // variables); logs nothing.
  static EndpointConfig from(const config::OrganisationConfig& organisation);

  // The built-in values, as used when no variable is set.
  static EndpointConfig defaults();

  // Splits at the last colon into (host, port); without a colon the whole
  // text is the host and the port is "443". The port stays text: it is
  // passed on exactly as split off, even when empty.
  static std::pair<std::string, std::string> split_gateway(std::string_view gateway);
};

}  // namespace corvex
