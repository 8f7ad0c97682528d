// IPv6 beside a full tunnel, end to end: the real helper with the stand-in
// tunnel program (its link a tun device with the routes openfortivpn would
// set, before it says the tunnel is up), the helper's nftables table in the
// kernel, and real traffic: an uplink veth to a peer namespace that listens
// on TCP over IPv4 and IPv6, all in the test's own network namespace.
#include "helper/ipv6_block.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "client/tunnel/helper_client.h"
#include "protocol/messages.h"
#include "protocol/tunnel_output.h"
#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_network.h"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr char kHost[] = "gw";
constexpr char kDigest[] = "5ac285ca6cd0f8994fc41c2836f7f9ff99114fc7bfdb2b45db05c490922c0aaa";
constexpr char kBlockedLine[] = "[corvex-helper] 隧道外的 IPv6 已阻断";
constexpr char kRestoredLine[] = "[corvex-helper] 隧道外的 IPv6 已恢复";

// The uplink: this side and the peer's, on one veth pair.
constexpr char kUplink[] = "up0";
constexpr char kPeerLink[] = "peer0";
constexpr char kPeerIpv4[] = "192.0.2.2";
constexpr char kPeerGlobal[] = "2001:db8:1::2";
constexpr char kPeerLinkLocal[] = "fe80::2";

std::string request() {
  return nlohmann::json{{"cmd", "connect"},       {"host", kHost},      {"port", "10443"},
                        {"username", "vpn-user"}, {"ticket", "T-9f3a"}, {"trusted_cert", kDigest}}
             .dump() +
         "\n";
}

// openfortivpn's lines around pppd's link, which comes with `routes`
// through it before the program says the tunnel is up; then it stays until
// SIGTERM.
std::string plan(const std::string& routes) {
  return "out INFO:   Connected to gateway.\n"
         "out INFO:   Negotiation complete.\n"
         "make-link " +
         routes +
         "\n"
         "out INFO:   Interface ppp-corvex1 is UP.\n"
         "out INFO:   Setting new routes...\n"
         "out INFO:   Tunnel is up and running.\n"
         "wait-term\n"
         "out INFO:   Setting ppp-corvex1 interface down.\n"
         "exit 0\n";
}

// Runs `action` on a thread of its own that has moved into the network
// namespace `ns`: what it makes there (sockets, the children of `ip`)
// belongs to that namespace.
void in_namespace(int ns, const std::function<void()>& action) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      if (::setns(ns, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
      action();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

// The network beyond the uplink: a namespace of its own (held by a process
// that only waits, so that `ip` can move the veth's far end there) with
// 192.0.2.2/24, 2001:db8:1::2/64 and fe80::2/64, and a TCP listener on
// every address of it. This side has 192.0.2.10/24, 2001:db8:1::10/64 and
// fe80::10/64.
class Uplink {
 public:
  Uplink() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    holder_ = ::fork();
    if (holder_ == 0) {
      // Only system calls: the test program has threads.
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool up = holder_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!up) throw std::runtime_error("no peer namespace");
    ns_ = UniqueFd(
        ::open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns_) throw std::runtime_error("cannot open the peer namespace");

    TestNetwork::ip({"link", "add", kUplink, "type", "veth", "peer", "name", kPeerLink, "netns",
                     std::to_string(holder_)});
    TestNetwork::ip({"link", "set", kUplink, "up"});
    TestNetwork::ip({"address", "add", "192.0.2.10/24", "dev", kUplink});
    // nodad: usable at once, without the second of duplicate detection.
    TestNetwork::ip({"-6", "address", "add", "2001:db8:1::10/64", "dev", kUplink, "nodad"});
    TestNetwork::ip({"-6", "address", "add", "fe80::10/64", "dev", kUplink, "nodad"});
    in_namespace(ns_.get(), [this] {
      TestNetwork::ip({"link", "set", "lo", "up"});
      TestNetwork::ip({"link", "set", kPeerLink, "up"});
      TestNetwork::ip({"address", "add", "192.0.2.2/24", "dev", kPeerLink});
      TestNetwork::ip({"-6", "address", "add", "2001:db8:1::2/64", "dev", kPeerLink, "nodad"});
      TestNetwork::ip({"-6", "address", "add", "fe80::2/64", "dev", kPeerLink, "nodad"});
      // One socket for both families; the kernel completes handshakes into
      // its backlog without an accept.
      listener_ = UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int no = 0;
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      socklen_t length = sizeof any;
      if (!listener_ ||
          ::setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0 ||
          ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
          ::listen(listener_.get(), 128) != 0 ||
          ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&any), &length) != 0) {
        throw std::runtime_error("no listener in the peer namespace");
      }
      port_ = ntohs(any.sin6_port);
    });
  }

  ~Uplink() {
    if (holder_ > 0) {
      (void)::kill(holder_, SIGKILL);
      (void)::waitpid(holder_, nullptr, 0);
    }
    // The veth pair goes with the peer's namespace, once the listener and
    // the descriptor on it are closed.
  }
  Uplink(const Uplink&) = delete;
  Uplink& operator=(const Uplink&) = delete;

  // Whether a TCP connection to the peer's `address` comes about within
  // `limit`; a link-local one through the uplink.
  bool reaches(const char* address, std::chrono::milliseconds limit = 3s) const {
    sockaddr_storage to{};
    socklen_t length = 0;
    int family = AF_INET;
    if (std::string_view(address).find(':') == std::string_view::npos) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port_);
      if (::inet_pton(AF_INET, address, &v4->sin_addr) != 1) throw std::runtime_error(address);
      length = sizeof *v4;
    } else {
      family = AF_INET6;
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port_);
      if (::inet_pton(AF_INET6, address, &v6->sin6_addr) != 1) throw std::runtime_error(address);
      v6->sin6_scope_id = ::if_nametoindex(kUplink);
      length = sizeof *v6;
    }
    const UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) throw std::runtime_error("socket failed");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length) == 0) return true;
    if (errno != EINPROGRESS) return false;  // refused at once (EPERM from the filter, say)
    pollfd wait{fd.get(), POLLOUT, 0};
    if (::poll(&wait, 1, static_cast<int>(limit.count())) != 1) return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }

  // What still must work while IPv6 beside the tunnel is blocked.
  void expect_local_network_works() const {
    EXPECT_TRUE(reaches(kPeerLinkLocal)) << "link-local IPv6";
    EXPECT_TRUE(reaches(kPeerIpv4)) << "the local IPv4 network";
  }

 private:
  pid_t holder_ = -1;
  UniqueFd ns_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
};

struct Tunnel : TunnelConnection {
  Tunnel() : TunnelConnection(request()) {}
};

int count_of(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class Ipv6BlockTest : public ::testing::Test {
 protected:
  HelperEnv env() { return {.extra = {stand_in_.env_entry()}}; }

  void set_policy(const std::string& value) {
    write_file("/etc/corvex/corvex.conf", "[policy]\nipv6-outside-tunnel = " + value + "\n");
  }

  StandIn stand_in_;
  Uplink uplink_;
};

struct RouteCase {
  const char* name;
  Strings routes;
  const char* policy;  // the file's value; null: no file
  bool blocks;
};

class Ipv6BlockRouteTest : public Ipv6BlockTest, public ::testing::WithParamInterface<RouteCase> {};

// IPv6 is blocked only while a tunnel carries all IPv4 and the policy does
// not allow it; link-local IPv6 and the local IPv4 network work throughout,
// and so does global IPv6 again once the tunnel has ended.
TEST_P(Ipv6BlockRouteTest, BlocksGlobalIpv6OnlyBesideAFullTunnel) {
  const RouteCase& c = GetParam();
  if (c.policy) set_policy(c.policy);
  std::string routes;
  for (const auto& route : c.routes) routes += (routes.empty() ? "" : " ") + route;
  stand_in_.set_plan(kHost, plan(routes));
  HelperProcess helper(env());
  ASSERT_TRUE(uplink_.reaches(kPeerGlobal)) << "global IPv6 before the tunnel";

  Tunnel tunnel;
  tunnel.wait_until_up();
  // The client has only just read the up line: the block must be in place.
  EXPECT_EQ(uplink_.reaches(kPeerGlobal, c.blocks ? 1s : 3s), !c.blocks) << "global IPv6";
  uplink_.expect_local_network_works();
  EXPECT_EQ(exchange(protocol::request::kStatus),
            c.blocks ? protocol::reply::kRunningTrueIpv6Blocked : protocol::reply::kRunningTrue);
  EXPECT_EQ(helper::ipv6_block_present(), c.blocks) << helper.stderr_text();
  EXPECT_EQ(HelperClient().query_ipv6_blocked(), c.blocks) << "as the tray asks";

  tunnel.stop();
  EXPECT_TRUE(uplink_.reaches(kPeerGlobal)) << "global IPv6 after the tunnel";
  EXPECT_FALSE(helper::ipv6_block_present());
  EXPECT_EQ(exchange(protocol::request::kStatus), protocol::reply::kRunningFalse);
  EXPECT_FALSE(HelperClient().query_ipv6_blocked());
  if (c.blocks) {
    ASSERT_TRUE(helper.wait_for_stderr(kRestoredLine));
  }
  const std::string log = helper.stderr_text();
  EXPECT_EQ(count_of(log, kBlockedLine), c.blocks ? 1 : 0) << log;
  EXPECT_EQ(count_of(log, kRestoredLine), c.blocks ? 1 : 0) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Routes, Ipv6BlockRouteTest,
    ::testing::Values(RouteCase{"both_halves", {"0.0.0.0/1", "128.0.0.0/1"}, nullptr, true},
                      RouteCase{"default_route", {"default"}, "block", true},
                      RouteCase{"company_network_only", {"10.0.0.0/8"}, nullptr, false},
                      RouteCase{"one_half_only", {"0.0.0.0/1", "10.0.0.0/8"}, nullptr, false},
                      RouteCase{"allowed_by_policy", {"0.0.0.0/1", "128.0.0.0/1"}, "allow", false},
                      RouteCase{"unusable_policy_blocks", {"default"}, "no", true}),
    [](const auto& info) { return std::string(info.param.name); });

// An up line the gateway slips into the output before pppd has made the
// link finds no routes of the tunnel's and blocks nothing; the genuine one
// after the link's full routes blocks, once.
TEST_F(Ipv6BlockTest, AnEarlyUpLineBlocksNothingAndTheGenuineOneBlocksOnce) {
  stand_in_.set_plan(kHost,
                     "out INFO:   Tunnel is up and running.\n"
                     "pause 300\n"
                     "make-link 0.0.0.0/1 128.0.0.0/1\n"
                     "out INFO:   Tunnel is up and running.\n"
                     "out INFO:   Tunnel is up and running.\n"
                     "wait-term\n"
                     "exit 0\n");
  HelperProcess helper(env());
  Tunnel tunnel;
  tunnel.wait_until_up();
  EXPECT_TRUE(uplink_.reaches(kPeerGlobal)) << "after the early line";
  tunnel.wait_until_up();
  EXPECT_FALSE(uplink_.reaches(kPeerGlobal, 1s)) << "after the genuine line";
  tunnel.wait_until_up();
  tunnel.stop();
  EXPECT_EQ(count_of(helper.stderr_text(), kBlockedLine), 1) << helper.stderr_text();
}

// A helper killed during a full tunnel (with its tunnel program, as the
// service manager does) leaves its table, and IPv6 blocked, behind; the
// next start removes it before it serves anyone.
TEST_F(Ipv6BlockTest, AHelperKilledDuringAFullTunnelLeavesATableItsNextStartRemoves) {
  stand_in_.set_plan(kHost, plan("0.0.0.0/1 128.0.0.0/1"));
  {
    HelperProcess helper(env());
    Tunnel tunnel;
    tunnel.wait_until_up();
    ASSERT_FALSE(uplink_.reaches(kPeerGlobal, 1s));
  }  // SIGKILL to the helper's process group
  ASSERT_TRUE(helper::ipv6_block_present());
  EXPECT_FALSE(uplink_.reaches(kPeerGlobal, 1s)) << "the left table still blocks";

  HelperProcess again(env());
  EXPECT_FALSE(helper::ipv6_block_present());
  EXPECT_TRUE(uplink_.reaches(kPeerGlobal));
  uplink_.expect_local_network_works();
}

// The package's removal: `corvex-helper --remove-firewall` takes the table
// away and exits, for root only.
TEST_F(Ipv6BlockTest, RemoveFirewallOptionRemovesTheTableForRootOnly) {
  const auto run = [](uid_t uid) {
    const std::string program = helper_binary().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      (void)::dup2(null, STDERR_FILENO);
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(100);
      ::execl(program.c_str(), program.c_str(), "--remove-firewall", nullptr);
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
      throw std::runtime_error("corvex-helper --remove-firewall did not run");
    return WEXITSTATUS(status);
  };
  ASSERT_TRUE(helper::install_ipv6_block());
  ASSERT_FALSE(uplink_.reaches(kPeerGlobal, 1s));
  EXPECT_EQ(run(65534), 1);
  EXPECT_TRUE(helper::ipv6_block_present());
  EXPECT_EQ(run(0), 0);
  EXPECT_FALSE(helper::ipv6_block_present());
  EXPECT_TRUE(uplink_.reaches(kPeerGlobal));
  // With no table there is nothing to fail on.
  EXPECT_EQ(run(0), 0);
}

}  // namespace
}  // namespace corvex::test
