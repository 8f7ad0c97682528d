#include "client/app/diagnostics_config.h"

#include <optional>
#include <string_view>

#include "client/common/endpoints.h"
#include "client/common/environment.h"

namespace corvex {
namespace {

std::string from_file(const config::OrganisationConfig& organisation, std::string_view group,
                      std::string_view key) {
  const auto* file = organisation.origin(group, key);
  return file ? "文件 " + file->string() : std::string();
}

// Where an endpoint value came from, highest first as the record takes it.
std::string endpoint_source(const config::OrganisationConfig& organisation, const char* variable,
                            std::string_view key) {
  if (variable && read_environment(variable)) return std::string("环境变量 ") + variable;
  if (std::string file = from_file(organisation, "endpoints", key); !file.empty()) return file;
  return "内置";
}

std::string line(std::string_view name, std::string_view value, std::string_view source) {
  return std::string(name) + ": " + std::string(value) + "(" + std::string(source) + ")\n";
}

const char* word(bool on) { return on ? "true" : "false"; }

// A switch after the organisation's lock and default and the user's choice,
// by the rule of Settings::resolve, with the step that decided it.
std::string switch_source(const config::OrganisationConfig& organisation, std::string_view key,
                          bool locked, const std::optional<bool>& organisation_value,
                          const std::optional<bool>& stored) {
  const std::string file = from_file(organisation, "policy", key);
  if (locked) {
    const std::string lock = from_file(organisation, "policy", std::string(key) + "-locked");
    if (!organisation_value) return "组织锁定," + lock + ",未给值,故为关";
    return "组织锁定," + lock + (file == lock ? std::string() : ",值来自" + file);
  }
  if (stored) return "用户设定,settings.json";
  if (organisation_value) return "组织默认," + file;
  return "内置";
}

std::string policy_line(const config::OrganisationConfig& organisation, std::string_view key,
                        std::string_view value, bool set) {
  const std::string file = from_file(organisation, "policy", key);
  return "[policy] " + line(key, value, set && !file.empty() ? file : "内置");
}

}  // namespace

ConfigurationReport describe_configuration(const config::OrganisationConfig& organisation,
                                           const StoredSettings& stored,
                                           const std::filesystem::path& settings_file) {
  const config::Policy& policy = organisation.policy;
  const Settings settings = Settings::resolve(stored, policy);
  ConfigurationReport report;

  report.settings = "settings.json: " + settings_file.string() + "\n";
  report.settings += line("auto_connect", word(settings.auto_connect),
                          switch_source(organisation, "automatic", settings.auto_connect_locked,
                                        policy.automatic, stored.auto_connect));
  report.settings += line("autostart", word(settings.autostart),
                          switch_source(organisation, "autostart", settings.autostart_locked,
                                        policy.autostart, stored.autostart));

  std::string& o = report.organisation;
  o = "读取的文件:";
  for (const auto& file : organisation.files) o += "\n  " + file.string();
  if (organisation.files.empty()) o += " 无";
  o += "\n";
  const auto optional_word = [](const std::optional<bool>& value) {
    return value ? std::string(word(*value)) : std::string("未设");
  };
  o += policy_line(organisation, "automatic", optional_word(policy.automatic),
                   policy.automatic.has_value());
  o += policy_line(organisation, "automatic-locked", word(policy.automatic_locked),
                   policy.automatic_locked);
  o += policy_line(organisation, "autostart", optional_word(policy.autostart),
                   policy.autostart.has_value());
  o += policy_line(organisation, "autostart-locked", word(policy.autostart_locked),
                   policy.autostart_locked);
  o += policy_line(organisation, "sign-in",
                   policy.sign_in == config::SignIn::kBrowser ? "browser" : "window",
                   policy.sign_in.has_value());
  o += policy_line(organisation, "updates", config::update_policy_key(policy.update_policy()),
                   policy.updates.has_value());
  o += policy_line(organisation, "ipv6-outside-tunnel",
                   policy.blocks_ipv6_outside_tunnel() ? "block" : "allow",
                   policy.ipv6_outside_tunnel.has_value());
  o += policy_line(organisation, "captive-portal",
                   policy.portal_policy() == config::PortalPolicy::kOff ? "off" : "assist",
                   policy.captive_portal.has_value());
  const std::string probe_file = from_file(organisation, "network", "portal-probe");
  o += "[network] " + line("portal-probe", organisation.network.portal_probe.value_or("未设"),
                           probe_file.empty() ? "内置" : probe_file);
  // The beacon's address and its certificates' public digests: no secret.
  const config::TrustedNetwork& trusted = organisation.trusted_network;
  std::string digests;
  for (const auto& digest : trusted.beacon_certs.value_or(std::vector<std::string>{}))
    digests += (digests.empty() ? "" : ",") + digest;
  const std::string beacon_file = from_file(organisation, "trusted-network", "beacon");
  o += "[trusted-network] " +
       line("beacon", trusted.beacon.value_or("未设"), beacon_file.empty() ? "内置" : beacon_file);
  const std::string certs_file = from_file(organisation, "trusted-network", "beacon-cert");
  o += "[trusted-network] " + line("beacon-cert", digests.empty() ? "未设" : digests,
                                   certs_file.empty() ? "内置" : certs_file);
  o += "未采用的设置:";
  for (const auto& problem : organisation.problems) o += "\n  " + problem.text;
  if (organisation.problems.empty()) o += " 无";
  o += "\n";

  // The endpoint configuration holds no secret: names, addresses and the
  // gateway certificate's public digests.
  const EndpointConfig config = EndpointConfig::from(organisation);
  std::string& e = report.endpoints;
  e += line("issuer_url", config.issuer_url,
            endpoint_source(organisation, "OLV_KEYCLOAK", "issuer"));
  e += line("client_id", config.client_id,
            endpoint_source(organisation, "OLV_CLIENT_ID", "client-id"));
  e += line("scope", config.scope, endpoint_source(organisation, "OLV_SCOPE", "scope"));
  e += line("bridge_url", config.bridge_url, endpoint_source(organisation, "OLV_BRIDGE", "bridge"));
  e += line("gateway", config.gateway, endpoint_source(organisation, "OLV_VPN", "gateway"));
  e += line("trusted_cert", config.trusted_cert,
            endpoint_source(organisation, "OLV_TRUSTED_CERT", "trusted-cert"));
  const std::string sign_in_file = from_file(organisation, "policy", "sign-in");
  e += line("sign_in", config.sign_in == config::SignIn::kBrowser ? "browser" : "window",
            policy.sign_in && !sign_in_file.empty() ? sign_in_file : "内置");
  return report;
}

}  // namespace corvex
