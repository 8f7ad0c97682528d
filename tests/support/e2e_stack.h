// The demo stack for end-to-end tests: the test identity provider, the demo
// ticket bridge (demo/bridge.js, which also answers the gateway's login
// checks) and the real corvex-helper running the gateway simulator
// (demo/gateway-simulator/openfortivpn) in place of openfortivpn.
//
// The helper works on its fixed paths, so a program that uses DemoStack runs
// in a private /run/corvex (helper_test_main in helper_fixture.h). Every
// wait is bounded; failures throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/helper_fixture.h"
#include "tests/support/http_process.h"
#include "tests/support/oidc_provider.h"
#include "tests/support/temp_dir.h"

namespace corvex::test {

// <source>/demo and the folder that holds the simulator named openfortivpn.
std::filesystem::path demo_dir();
std::filesystem::path gateway_simulator_dir();

// The demo ticket bridge on a free loopback port. With a hold folder, tests
// can hold its answers (see hold_tickets / hold_logins of DemoStack).
class DemoBridge {
 public:
  DemoBridge(const std::string& issuer_url, const std::string& latest_version,
             const std::filesystem::path& hold_dir);

  // "http://127.0.0.1:PORT": OLV_BRIDGE, and with "/corvex" the download base.
  const std::string& url() const { return url_; }
  // "127.0.0.1:PORT": the gateway whose login checks the bridge answers (OLV_VPN).
  std::string gateway() const;

 private:
  ServerProcess process_;
  std::string url_;
};

// The gateway simulator's control folder (CORVEX_SIMULATOR_DIR): its record
// of events and its switches.
class SimulatorControl {
 public:
  std::string env_entry() const;
  // Makes the running simulator drop its tunnel, as a lost gateway would.
  void drop() const;
  // While held, a simulator told to stop stays until released.
  void hold_exit(bool held) const;
  // "up #<ticket> <user>", "sigterm", "drop", "refused <reason>", "exit <n>".
  std::vector<std::string> events() const;

 private:
  TempDir dir_;
};

class DemoStack {
 public:
  // The bridge's download side names `latest_version` (the program's own,
  // so that the client's update check stays quiet).
  explicit DemoStack(const std::string& latest_version);

  // Sets OLV_KEYCLOAK, OLV_BRIDGE, OLV_VPN, OLV_TRUSTED_CERT and OLV_DL in
  // this process's environment, for the client it starts next.
  void export_client_env() const;

  // While held, the bridge keeps ticket requests (or the gateway's login
  // checks) waiting, so that the client's state before them stays visible.
  void hold_tickets(bool held) const;
  void hold_logins(bool held) const;

  // Simulator processes the helper runs now.
  std::vector<pid_t> simulators() const;
  // The helper's answer to `status`: does it hold a tunnel?
  bool helper_holds_tunnel() const;

  const OidcProvider& provider() const { return provider_; }
  const DemoBridge& bridge() const { return bridge_; }
  const SimulatorControl& simulator() const { return simulator_; }
  HelperProcess& helper() { return helper_; }

 private:
  OidcProvider provider_;
  TempDir holds_;
  DemoBridge bridge_;
  SimulatorControl simulator_;
  HelperProcess helper_;
};

}  // namespace corvex::test
