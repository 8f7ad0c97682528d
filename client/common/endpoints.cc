#include "client/common/endpoints.h"

#include <utility>

#include "client/common/environment.h"
#include "endpoint_defaults.h"

namespace corvex {
namespace {

std::string from_variable(const char* name, std::string fallback) {
  return read_environment(name).value_or(std::move(fallback));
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
  EndpointConfig config = defaults();
  config.issuer_url = from_variable("OLV_KEYCLOAK", std::move(config.issuer_url));
  config.client_id = from_variable("OLV_CLIENT_ID", std::move(config.client_id));
  config.scope = from_variable("OLV_SCOPE", std::move(config.scope));
  config.bridge_url = from_variable("OLV_BRIDGE", std::move(config.bridge_url));
  config.gateway = from_variable("OLV_VPN", std::move(config.gateway));
  config.trusted_cert = from_variable("OLV_TRUSTED_CERT", std::move(config.trusted_cert));
  return config;
}

std::pair<std::string, std::string> EndpointConfig::split_gateway(std::string_view gateway) {
  const auto colon = gateway.rfind(':');
  if (colon == std::string_view::npos) return {std::string(gateway), "443"};
  return {std::string(gateway.substr(0, colon)), std::string(gateway.substr(colon + 1))};
}

}  // namespace corvex
