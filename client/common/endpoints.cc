/*
 * Fills one EndpointConfig by overwriting the same fields in passes, so the statement order in
 * from is the order of precedence. from_env reads the organisation's files, logs their new
 * problems and hands the result to from. That starts with defaults, lets take put in what the
 * organisation set, and ends with from_variable for the environment.
 */
#include "client/common/endpoints.h"

#include <optional>
#include <utility>
#include <vector>

#include "client/common/environment.h"
#include "client/common/log.h"
#include "config/organisation_config.h"
#include "endpoint_defaults.h"
#include "protocol/tunnel_conf.h"

namespace corvex {
namespace {

// Taking fallback by value lets a caller move a field in and assign the result back to it: the
// text lives in the parameter meanwhile, and returns unchanged when the variable gives nothing.
std::string from_variable(const char* name, std::string fallback) {
  return read_environment(name).value_or(std::move(fallback));
}

// Presence decides, not content: an absent value keeps the field as it was.
void take(std::string& field, const std::optional<std::string>& organisation) {
  if (organisation) field = *organisation;
}

// The separator goes in only once there is text before it, so "aa" and "bb" become "aa,bb", a
// single digest stays bare and an empty list gives an empty string.
std::string join_digests(const std::vector<std::string>& digests) {
  std::string joined;
  for (const auto& digest : digests) {
    if (!joined.empty()) joined += protocol::kDigestSeparator;
    joined += digest;
  }
  return joined;
}

}  // namespace

EndpointConfig EndpointConfig::defaults() {
  return EndpointConfig{
      .issuer_url = std::string("https://") + build::kIdentityHost + "/realms/employees",
      .client_id = "vpn-cli",
      .scope = "openid email offline_access",
      .bridge_url = std::string("https://") + build::kBridgeHost,
      .gateway = std::string(build::kGatewayHost) + ":2382",
      .trusted_cert = build::kGatewayCertDigest,
  };
}

EndpointConfig EndpointConfig::from_env() {
  const config::OrganisationConfig organisation = config::read_organisation_config();
  // The memory is shared with PolicyFollow::apply, so a problem logged there is not logged again
  // here until its file changes.
  for (const auto& problem : config::problem_memory().fresh(organisation.problems))
    log_error(problem);
  return from(organisation);
}

EndpointConfig EndpointConfig::from(const config::OrganisationConfig& organisation) {
  EndpointConfig config = defaults();
  const config::Endpoints& e = organisation.endpoints;
  take(config.issuer_url, e.issuer);
  take(config.client_id, e.client_id);
  take(config.scope, e.scope);
  take(config.bridge_url, e.bridge);
  take(config.gateway, e.gateway);
  // The organisation's list replaces the built-in digest as a whole; nothing is merged.
  if (e.trusted_certs) config.trusted_cert = join_digests(*e.trusted_certs);
  config.sign_in = organisation.policy.sign_in.value_or(config::SignIn::kWindow);

  config.issuer_url = from_variable("OLV_KEYCLOAK", std::move(config.issuer_url));
  config.client_id = from_variable("OLV_CLIENT_ID", std::move(config.client_id));
  config.scope = from_variable("OLV_SCOPE", std::move(config.scope));
  config.bridge_url = from_variable("OLV_BRIDGE", std::move(config.bridge_url));
  config.gateway = from_variable("OLV_VPN", std::move(config.gateway));
  config.trusted_cert = from_variable("OLV_TRUSTED_CERT", std::move(config.trusted_cert));
  return config;
}

std::pair<std::string, std::string> EndpointConfig::split_gateway(std::string_view gateway) {
  return config::split_gateway(gateway);
}

}  // namespace corvex
