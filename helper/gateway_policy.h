// Whether root may start a tunnel to the gateway a `connect` names. Any
// local user can send a request; on a machine whose /etc/corvex names the
// organisation's gateway or its certificate pins, root connects to that
// gateway and trusts those certificates only, whatever the request says.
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

// Reads /etc/corvex afresh, logs every value it cannot use, and decides on
// it with gateway_allowed. Files that cannot be read hold no policy: the
// keys they would set count as unset, and the log says so.
bool gateway_allowed_here(const protocol::TunnelCredentials& request);

}  // namespace corvex::helper
