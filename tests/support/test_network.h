// Networks built in the test process's own network namespace (the test runs
// under tests/support/private-network.sh or a wrapper like it), with real
// interfaces and routes that the kernel reports over netlink as it would
// report Wi-Fi and cable coming and going.
//
// At start the namespace holds only loopback; the fixture refuses to touch
// any other namespace. It then adds "wifi0", an interface with
// 192.0.2.10/24 and the default route through 192.0.2.1, so the gateway at
// kGateway (outside every local network) is reached through it.
// Each change is made with `ip`, as an administrator would, and has
// happened when the call returns.
#pragma once

#include <string>
#include <vector>

namespace corvex::test {

class TestNetwork {
 public:
  static constexpr char kGateway[] = "203.0.113.7";  // a documentation address, never on the wire

  TestNetwork();   // throws when the namespace is not a fresh one
  ~TestNetwork();  // removes every interface it added, and with them their routes
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // The network goes away: wifi0 loses its default route (and with it
  // every way to the gateway).
  void remove_default_route();
  void restore_default_route();

  // From Wi-Fi to cable: "cable0" comes with 198.51.100.20/24 and the
  // default route through it, and wifi0 loses its address and with it every
  // route through it (the laptop has left the Wi-Fi network).
  void switch_to_cable();

  // wifi0 gains another address on the same network.
  void add_wifi_address(const std::string& address_with_prefix);

  // What the tunnel program does when its tunnel comes up: a point-to-point
  // interface "ppp0" (a tun device here: there is no /dev/ppp) with an
  // address, the host route that pins the gateway to the way it is reached
  // now, ppp0 as the new default route, and last the route to the
  // company's network kCompanyAddress is in, through ppp0.
  void bring_up_tunnel_interface();
  static constexpr char kCompanyAddress[] = "10.1.2.3";

  // Runs `ip` with the arguments; throws when it fails.
  static void ip(const std::vector<std::string>& args);

 private:
  void add_link(const std::string& name);
  std::vector<std::string> links_;  // added, to be removed again
};

}  // namespace corvex::test
