// Whether root may start a tunnel to the gateway a `connect` names. Any
// local user can send a request; on a machine whose /etc/corvex names the
// organisation's gateway or its certificate pins, root connects to that
// gateway and trusts those certificates only, whatever the request says.
// Where the files leave that unknown, root connects nowhere: a pin that is
// dropped for a typo would let any certificate through.
//
// Reading the machine's configuration and deciding on it are apart, so that
// the decision is a pure function tested as a table. Each key is checked on
// its own; without either, every request passes as before.
#pragma once

#include "config/organisation_config.h"
#include "protocol/tunnel_credentials.h"

namespace corvex::helper {

// True when the request keeps to `organisation`: with [endpoints] gateway
// set, its host and port are that gateway's (split the client's way); with
// [endpoints] trusted-cert set, it carries at least one digest and every
// digest it carries is in that list.
bool gateway_allowed(const config::Endpoints& organisation,
                     const protocol::TunnelCredentials& request);

// The problem of the files that leaves the organisation's gateway or pins
// unknown: a file (or the drop-in folder) that could not be read or parsed,
// or an [endpoints] gateway or trusted-cert whose value cannot be used.
// Either might have named the only gateway and certificate root may use;
// without knowing, root connects nowhere. Nothing when there is none. A
// file skipped as not root's alone is no such problem: what it says is
// nothing the organisation said.
const config::Problem* gateway_unknown(const config::OrganisationConfig& organisation);

// Reads /etc/corvex afresh and decides on it: false while gateway_unknown
// finds a problem, else as gateway_allowed. Every problem is logged once per
// version of its file, not at each connect (the program's ProblemMemory),
// and so is the refusal that follows from one.
bool gateway_allowed_here(const protocol::TunnelCredentials& request);

}  // namespace corvex::helper
