#include "tests/support/test_network.h"

#include <net/if.h>

#include <memory>
#include <stdexcept>

#include "tests/support/http_process.h"

namespace corvex::test {
namespace {

struct IfNameIndexFree {
  void operator()(struct if_nameindex* list) const { if_freenameindex(list); }
};

// A fresh network namespace has loopback and nothing else. Anything more
// means the test runs where changing routes would harm the machine.
void require_fresh_namespace() {
  const std::unique_ptr<struct if_nameindex, IfNameIndexFree> list(::if_nameindex());
  if (!list) throw std::runtime_error("cannot list the network interfaces");
  for (const struct if_nameindex* entry = list.get(); entry->if_index != 0; ++entry) {
    if (std::string(entry->if_name) != "lo") {
      throw std::runtime_error(std::string("not a private network namespace (found ") +
                               entry->if_name + "); run the test under its wrapper script");
    }
  }
}

}  // namespace

// An interface with a carrier: one end of a veth pair whose other end
// ("<name>-far") stays in the namespace, both up. (Dummy interfaces would
// do, but not every kernel has their module.)
void TestNetwork::add_link(const std::string& name) {
  ip({"link", "add", name, "type", "veth", "peer", "name", name + "-far"});
  links_.push_back(name);
  ip({"link", "set", name + "-far", "up"});
  ip({"link", "set", name, "up"});
}

TestNetwork::~TestNetwork() {
  for (const auto& link : links_) {
    try {
      ip({"link", "del", link});  // takes the veth's other end along
    } catch (const std::exception&) {
      // Gone already; the namespace goes with the test process anyway.
    }
  }
}

void TestNetwork::ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  (void)run_program(argv);
}

TestNetwork::TestNetwork() {
  require_fresh_namespace();
  ip({"link", "set", "lo", "up"});
  add_link("wifi0");
  ip({"address", "add", "192.0.2.10/24", "dev", "wifi0"});
  restore_default_route();
}

void TestNetwork::remove_default_route() {
  ip({"route", "del", "default", "via", "192.0.2.1", "dev", "wifi0"});
}

void TestNetwork::restore_default_route() {
  ip({"route", "add", "default", "via", "192.0.2.1", "dev", "wifi0"});
}

void TestNetwork::switch_to_cable() {
  add_link("cable0");
  ip({"address", "add", "198.51.100.20/24", "dev", "cable0"});
  ip({"route", "replace", "default", "via", "198.51.100.1", "dev", "cable0"});
  ip({"address", "flush", "dev", "wifi0"});
}

void TestNetwork::add_wifi_address(const std::string& address_with_prefix) {
  ip({"address", "add", address_with_prefix, "dev", "wifi0"});
}

void TestNetwork::bring_up_tunnel_interface() {
  ip({"tuntap", "add", "dev", "ppp0", "mode", "tun"});
  links_.push_back("ppp0");
  ip({"address", "add", "10.212.134.200", "peer", "192.0.2.254", "dev", "ppp0"});
  ip({"link", "set", "ppp0", "up"});
  ip({"route", "add", std::string(kGateway) + "/32", "via", "192.0.2.1", "dev", "wifi0"});
  ip({"route", "replace", "default", "dev", "ppp0"});
  ip({"route", "add", "10.0.0.0/8", "dev", "ppp0"});
}

}  // namespace corvex::test
