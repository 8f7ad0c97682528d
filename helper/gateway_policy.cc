#include "helper/gateway_policy.h"

#include <algorithm>

#include "helper/log.h"
#include "protocol/tunnel_conf.h"

namespace corvex::helper {

bool gateway_allowed(const config::Endpoints& organisation,
                     const protocol::TunnelCredentials& request) {
  if (organisation.gateway) {
    const auto [host, port] = config::split_gateway(*organisation.gateway);
    if (request.host != host || request.port != port) return false;
  }
  if (organisation.trusted_certs) {
    const auto& allowed = *organisation.trusted_certs;
    const auto digests = protocol::split_digests(request.trusted_cert);
    // No pin at all would leave openfortivpn to trust whatever the system's
    // authorities vouch for: not the organisation's choice either.
    if (digests.empty()) return false;
    for (const auto digest : digests) {
      if (std::find(allowed.begin(), allowed.end(), digest) == allowed.end()) return false;
    }
  }
  return true;
}

bool gateway_allowed_here(const protocol::TunnelCredentials& request) {
  const config::OrganisationConfig organisation = config::read_organisation_config();
  for (const auto& problem : organisation.problems) log_line(problem);
  return gateway_allowed(organisation.endpoints, request);
}

}  // namespace corvex::helper
