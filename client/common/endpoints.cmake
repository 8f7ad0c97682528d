# Built-in defaults of the endpoint configuration. One build serves the
# organisation without any configuration file; these cache variables are
# where an organisation puts its own hosts and gateway certificate pin.
# The placeholders live under the reserved example domain.
set(CORVEX_IDENTITY_HOST "sso.corvex.example" CACHE STRING
  "Host name of the identity server; the realm is https://<host>/realms/employees")
set(CORVEX_BRIDGE_HOST "vpn-bridge.corvex.example" CACHE STRING
  "Host name of the ticket bridge (https)")
set(CORVEX_GATEWAY_HOST "vpn.corvex.example" CACHE STRING
  "Host name of the FortiGate SSL-VPN gateway (port 2382)")
set(CORVEX_GATEWAY_CERT_DIGEST "f04b9a9a08fcf1e6cea806111c4db8a09e98e98fd0ba988404b281023f0d4206"
  CACHE STRING "SHA-256 digest of the gateway's certificate, 64 lowercase hexadecimal digits")

# The values end up in C++ string literals and URLs: refuse anything that is
# not a plain host name or digest rather than quote it.
foreach(var CORVEX_IDENTITY_HOST CORVEX_BRIDGE_HOST CORVEX_GATEWAY_HOST)
  if(NOT ${var} MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
    message(FATAL_ERROR "${var} must be a host name, got '${${var}}'")
  endif()
endforeach()
if(NOT CORVEX_GATEWAY_CERT_DIGEST MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "CORVEX_GATEWAY_CERT_DIGEST must be lowercase hexadecimal")
endif()
string(LENGTH "${CORVEX_GATEWAY_CERT_DIGEST}" corvex_digest_length)
if(NOT corvex_digest_length EQUAL 64)
  message(FATAL_ERROR "CORVEX_GATEWAY_CERT_DIGEST must have 64 digits")
endif()

file(CONFIGURE OUTPUT ${CORVEX_GENERATED_DIR}/endpoint_defaults.h
  CONTENT [=[
// Generated from the build settings in client/common/endpoints.cmake.
#pragma once

namespace corvex::build {

inline constexpr char kIdentityHost[] = "@CORVEX_IDENTITY_HOST@";
inline constexpr char kBridgeHost[] = "@CORVEX_BRIDGE_HOST@";
inline constexpr char kGatewayHost[] = "@CORVEX_GATEWAY_HOST@";
inline constexpr char kGatewayCertDigest[] = "@CORVEX_GATEWAY_CERT_DIGEST@";

}  // namespace corvex::build
]=] @ONLY)
