/*
 * Decides, for a single request, whether its host, port and certificate digests fit the
 * organisation's settings. gateway_allowed_here joins the steps: a problem found by
 * gateway_unknown refuses outright, and only without one does gateway_allowed compare.
 */
#include "helper/gateway_policy.h"

#include <algorithm>
#include <vector>

#include "helper/log.h"
#include "protocol/tunnel_conf.h"

namespace corvex::helper {

bool gateway_allowed(const config::Endpoints& organisation,
                     const protocol::TunnelCredentials& request) {
  if (organisation.gateway) {
    // Without a colon the configured port becomes "443", so a request for the same host on "8443"
    // is refused.
    const auto [host, port] = config::split_gateway(*organisation.gateway);
    if (request.host != host || request.port != port) return false;
  }
  if (organisation.trusted_certs) {
    const auto& allowed = *organisation.trusted_certs;
    const auto digests = protocol::split_digests(request.trusted_cert);
    // No pin at all would leave openfortivpn to trust whatever the system's
    // authorities vouch for: not the organisation's choice either.
    if (digests.empty()) return false;
    // One unlisted digest refuses the request: with A and B allowed, A alone passes, A with C does
    // not.
    for (const auto digest : digests) {
      if (std::find(allowed.begin(), allowed.end(), digest) == allowed.end()) return false;
    }
  }
  return true;
}

// The result points into `organisation.problems` and is valid only while that vector stays
// unchanged.
const config::Problem* gateway_unknown(const config::OrganisationConfig& organisation) {
  for (const config::Problem& problem : organisation.problems) {
    if (problem.kind == config::Problem::Kind::kUnreadable) return &problem;
    if (problem.kind == config::Problem::Kind::kValue && problem.group == "endpoints" &&
        (problem.key == "gateway" || problem.key == "trusted-cert")) {
      return &problem;
    }
  }
  return nullptr;
}

bool gateway_allowed_here(const protocol::TunnelCredentials& request) {
  const config::OrganisationConfig organisation = config::read_organisation_config();
  // A copy, because growing the original could leave `unknown` dangling.
  std::vector<config::Problem> said = organisation.problems;
  const config::Problem* unknown = gateway_unknown(organisation);
  if (unknown) {
    said.push_back({.kind = unknown->kind,
                    .text = "组织配置中的网关或证书摘要无从确定,修好之前拒绝所有连接",
                    .version = unknown->version});
  }
  // One call with the whole list: fresh() remembers only its last call, so logging the refusal
  // separately would make the others repeat at every connect.
  for (const auto& text : config::problem_memory().fresh(said)) log_line(text);
  return !unknown && gateway_allowed(organisation.endpoints, request);
}

}  // namespace corvex::helper
