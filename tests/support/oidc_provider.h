// The test identity provider (tests/oidc/server.js) as a fixture: started on
// a free loopback port, stopped at scope end. It needs its Node packages
// (`npm ci` in tests/oidc, which the test command runs).
#pragma once

#include <string>

#include "tests/support/http_process.h"

namespace corvex::test {

class OidcProvider {
 public:
  static constexpr char kClientId[] = "vpn-cli";
  static constexpr char kDemoUser[] = "demo";
  static constexpr char kDemoPassword[] = "demo-password";

  // Throws when node or the packages are missing or the provider does not
  // come up.
  OidcProvider();

  // "http://127.0.0.1:PORT/realms/employees": the realm's issuer URL.
  const std::string& issuer_url() const { return issuer_url_; }

 private:
  ServerProcess process_;
  std::string issuer_url_;
};

}  // namespace corvex::test
