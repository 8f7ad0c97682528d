// corvex-helper: the root service that runs openfortivpn for the tray client.
//
// One option, for the package's removal: --remove-firewall removes the
// nftables table a helper may have left (ipv6_block.h) and exits, so that
// removing the package never leaves IPv6 blocked, without the nft program.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/io.h"
#include "helper/helper_server.h"
#include "helper/ipv6_block.h"

namespace {

int remove_firewall() {
  if (::geteuid() != 0) {
    (void)corvex::write_all(STDERR_FILENO, "corvex-helper: --remove-firewall 只能由 root 运行\n");
    return 1;
  }
  if (const corvex::Status removed = corvex::helper::remove_ipv6_block(); !removed) {
    (void)corvex::write_all(STDERR_FILENO, "corvex-helper: 未能移除 nftables 表 " +
                                               std::string(corvex::helper::kIpv6BlockTable) + ": " +
                                               removed.error() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--remove-firewall") return remove_firewall();
  // A client that goes away must make our write fail, not end the helper.
  ::signal(SIGPIPE, SIG_IGN);
  return corvex::helper::HelperServer::run();
}
