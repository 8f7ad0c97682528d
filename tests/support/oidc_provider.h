// The test identity provider (tests/oidc/server.js) as a fixture: started on
// a free loopback port, stopped at scope end. It needs its Node packages
// (`npm ci` in tests/oidc, which the test command runs).
//
// Under ctest, the cases on the machine's own loopback share one provider
// that the run started (the fixture "oidc_provider", tests/support/oidc-provider.sh,
// which names its folder in CORVEX_TEST_OIDC_PROVIDER): the provider keeps
// nothing of one sign-in that another could see, so sharing it changes no
// case. A case that wants the secrets handed out written to its own file
// (CORVEX_OIDC_ISSUED) gets a provider of its own, and so does one in a
// network namespace of its own, where that loopback is out of reach.
#pragma once

#include <optional>
#include <string>

#include "tests/support/http_process.h"

namespace corvex::test {

class OidcProvider {
 public:
  static constexpr char kClientId[] = "vpn-cli";
  static constexpr char kDemoUser[] = "demo";
  static constexpr char kDemoPassword[] = "demo-password";

  // The run's shared provider, or a new one. Throws when node or the
  // packages are missing or the provider does not come up.
  OidcProvider();

  // "http://127.0.0.1:PORT/realms/employees": the realm's issuer URL.
  const std::string& issuer_url() const { return issuer_url_; }

 private:
  std::optional<ServerProcess> process_;  // none when shared
  std::string issuer_url_;
};

}  // namespace corvex::test
