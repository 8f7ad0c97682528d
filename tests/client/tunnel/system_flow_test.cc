// The connect flow as the system moves under it (flow_fixture.h for the
// parts it shares with the other flow tests): the real network monitor in a
// network namespace of the test's own whose interfaces and routes the test
// changes, the sleep watch on a private system bus with a stand-in logind,
// and the notices as a stand-in notification server receives them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/shell/notifier.h"
#include "client/shell/settings.h"
#include "client/signin/keychain.h"
#include "client/tunnel/gateway_route.h"
#include "client/tunnel/network_watch.h"
#include "client/tunnel/sleep_watch.h"
#include "client/tunnel/system_events.h"
#include "protocol/messages.h"
#include "protocol/tunnel_output.h"
#include "tests/client/tunnel/flow_fixture.h"
#include "tests/support/beacon_standin.h"
#include "tests/support/http_tls_server.h"
#include "tests/support/standin_logind.h"
#include "tests/support/standin_networkmanager.h"
#include "tests/support/standin_notifications.h"
#include "tests/support/system_bus.h"
#include "tests/support/test_network.h"
#include "tests/support/wait.h"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kConnected = std::string("● 已连接:") + kUser;
constexpr char kMoved[] = "[corvex] 网络已变化 → 重建隧道";

ReceivedNotification notice(const std::string& summary, const std::string& body) {
  return {"Corvex", "corvex", summary, body, "corvex"};
}
const ReceivedNotification kDropped = notice("VPN 已断开", "隧道意外断开,正在自动重连…");
const ReceivedNotification kBack = notice("VPN 已重新连接", std::string("已连接:") + kUser);
const ReceivedNotification kMovedNotice = notice("VPN 重新连接中", "网络已变化,正在重新连接…");

// The wait for the network: amber, with "连接" on (it ends the wait) and
// "断开" on (it ends the flow).
std::vector<std::string> waiting_for_network() {
  return {status("● 等待网络…"), actions(true, true, false), icon(TrayIconKind::kWorking)};
}

// Where a packet to `address` would leave now.
int route_interface(const char* address) {
  in_addr to{};
  ::inet_pton(AF_INET, address, &to);
  const Result<GatewayRoute> route = GatewayRoute::query(to);
  return route ? route->interface : -1;
}

// The helper's side of its socket, played by the test so that a connect
// request can be held back: status queries get "not running", disconnect
// requests "ok" (nothing runs yet), and the connect request is read, which
// starts the tunnel, only once a disconnect has been answered, as when the
// stop overtakes the request. It then follows the connection as the helper
// does and notes when the client lets go of it.
class HeldHelper {
 public:
  HeldHelper() {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, protocol::kSocketPath);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      throw std::runtime_error("the helper's socket");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldHelper() {
    (void)::shutdown(listener_.get(), SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
    // A client that never let go.
    for (const auto& held : held_) (void)::shutdown(held.get(), SHUT_RDWR);
    for (auto& session : sessions_) session.join();
    (void)::unlink(protocol::kSocketPath);
  }

  bool wait_for_connect(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return connects_ > 0; });
  }
  bool let_go() {
    std::lock_guard lock(mutex_);
    return let_go_;
  }
  bool request_read() {
    std::lock_guard lock(mutex_);
    return request_read_;
  }

 private:
  void serve() {
    for (;;) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      // Peeked, not read: a connect request's bytes stay for its session.
      // Each request is one small write, so the peek sees all of it.
      char head[256] = {};
      const ssize_t got = ::recv(connection.get(), head, sizeof head - 1, MSG_PEEK);
      const std::string request(head, got > 0 ? static_cast<std::size_t>(got) : 0);
      if (request.find("disconnect") != std::string::npos) {
        (void)send_bytes(connection.get(), protocol::reply::kOk);
        std::lock_guard lock(mutex_);
        disconnected_ = true;
        changed_.notify_all();
      } else if (request.find("status") != std::string::npos) {
        (void)send_bytes(connection.get(), protocol::reply::kRunningFalse);
      } else {
        std::lock_guard lock(mutex_);
        ++connects_;
        held_.emplace_back(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
        sessions_.emplace_back(
            [this, held = std::move(connection)]() mutable { hold(std::move(held)); });
        changed_.notify_all();
      }
    }
  }

  void hold(UniqueFd connection) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return disconnected_ || closing_; });
    }
    char buffer[4096];
    bool read_any = false;
    for (;;) {
      const ssize_t got = ::read(connection.get(), buffer, sizeof buffer);
      if (got > 0) {
        read_any = true;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    {
      std::lock_guard lock(mutex_);
      request_read_ = read_any;
      let_go_ = true;
    }
    // The tunnel has stopped: the helper closes the connection (a duplicate
    // of it is kept for the fixture's end).
    (void)::shutdown(connection.get(), SHUT_RDWR);
  }

  UniqueFd listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int connects_ = 0;
  bool disconnected_ = false;
  bool request_read_ = false;
  bool let_go_ = false;
  bool closing_ = false;
  // Duplicates of the held connections; guarded by mutex_ while serving.
  std::vector<UniqueFd> held_;
  std::vector<std::thread> sessions_;  // guarded by mutex_ while serving
  std::thread thread_;
};

class SystemFlowTest : public FlowTest {
 protected:
  // `delay_limit`: what the stand-in logind says its InhibitDelayMaxSec is
  // (nothing: it cannot be read).
  explicit SystemFlowTest(std::optional<std::chrono::microseconds> delay_limit = std::nullopt)
      : logind_(system_bus_, StandInLogind::Locks::kGranted, delay_limit) {
    // A gateway the kernel can route to, so that the flow can follow the
    // way its tunnel leaves the machine.
    env_.set("OLV_VPN", std::string(TestNetwork::kGateway) + ":10443");
    tray_.on_ui([this] {
      watch_ = NetworkWatch::start();
      system_->follow_network(watch_);
      system_->keep(SleepWatch::start({
          .before_sleep = [this](SleepLock lock) { connection().before_sleep(std::move(lock)); },
          .after_resume = [this] { connection().after_resume(); },
      }));
    });
    heard_ = watch_->listen([this](bool) {
      { std::lock_guard lock(mutex_); }
      changed_.notify_all();
    });
    if (!logind_.wait_for_locks(1, kWaitLimit))
      throw std::runtime_error("the sleep watch took no lock");
  }

  // Waits until the network watch says the network is (not) usable.
  void wait_usable(bool usable) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kWaitLimit, [&] { return watch_->usable() == usable; }));
  }
  void go_offline() {
    network_.remove_default_route();
    wait_usable(false);
  }
  void go_online() {
    network_.restore_default_route();
    wait_usable(true);
  }

  // Makes `change`, then waits until the network watch has told everyone who
  // listens now (a running tunnel session included) about a state of the
  // kernel in which `visible` holds: what they made of the change is done.
  void change_and_settle(const std::function<void()>& change, std::function<bool()> visible) {
    auto seen = std::make_shared<std::atomic<bool>>(false);
    NetworkWatch::Subscription probe = watch_->listen([this, seen, visible](bool) {
      if (visible()) seen->store(true);
      { std::lock_guard lock(mutex_); }
      changed_.notify_all();
    });
    change();
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kWaitLimit, [&] { return seen->load(); }));
  }

  // Every notice received, checked to be complete: a last one sent by the
  // test itself comes after all that the flow sent before.
  std::vector<ReceivedNotification> notices() {
    Notifier::tunnel_back("sentinel");
    const ReceivedNotification sentinel = notice("VPN 已重新连接", "已连接:sentinel");
    for (std::size_t count = 1;; ++count) {
      if (!notices_.wait_for(count, kWaitLimit)) {
        ADD_FAILURE() << "the sentinel notice did not arrive";
        return notices_.received();
      }
      auto received = notices_.received();
      if (received.back() == sentinel) {
        received.pop_back();
        return received;
      }
    }
  }

  // The flow's two notices shared one id: the second replaced the first.
  void expect_one_notice_replaced() {
    const auto ids = notices_.ids();
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0].replaces, 0u);
    EXPECT_EQ(ids[1], (NotificationIds{ids[0].id, ids[0].id}));
  }

  std::vector<std::string> out_lines_like(const std::string& start) const {
    std::vector<std::string> lines;
    for (const auto& line : output_.out_lines()) {
      if (line.starts_with(start)) lines.push_back(line);
    }
    return lines;
  }

  TestNetwork network_;
  // No NetworkManager on this system bus: GIO reads the kernel's routes.
  PrivateSystemBus system_bus_;
  StandInLogind logind_;
  NotificationServer notices_;
  // One session connection for the process, as the program's application
  // holds it: notices then arrive in the order sent.
  GObjectPtr<GDBusConnection> session_bus_{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)};
  std::shared_ptr<NetworkWatch> watch_;
  NetworkWatch::Subscription heard_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// ---- The network goes and comes ------------------------------------------------

TEST_F(SystemFlowTest,
       AutomaticStartWithoutNetworkWaitsKeepsTheTokenAndConnectsWithinTwoSecondsOfItsReturn) {
  use_stored_demo_token();
  const auto stored = stored_token();
  go_offline();

  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_for(status("● 等待网络…")));
  // Nothing was tried: no refresh (the token is the one stored), no ticket.
  EXPECT_EQ(tray_.entries(), concat({working(), waiting_for_network()}));
  EXPECT_EQ(stored_token(), stored);
  EXPECT_THAT(bridge_->requests(), IsEmpty());

  const auto returned = std::chrono::steady_clock::now();
  network_.restore_default_route();
  ASSERT_TRUE(tray_.wait_for(status("● 刷新登录…")));
  EXPECT_LT(std::chrono::steady_clock::now() - returned, 2s)
      << "the attempt starts within 2 s of the network's return";
  ASSERT_TRUE(tray_.wait_connected());
  disconnect();
  ASSERT_TRUE(flow->finish());
  EXPECT_EQ(sign_in_calls(), 0);
  EXPECT_EQ(bridge_->requests().size(), 1u);
  EXPECT_THAT(notices(), IsEmpty()) << "connect and disconnect were the user's own";
}

TEST_F(SystemFlowTest, ADropWithTheNetworkGoneWaitsWithoutRequestsUntilItReturns) {
  use_stored_demo_token();
  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_connected());

  go_offline();
  ASSERT_TRUE(tray_.wait_for(status("● 等待网络…")));
  // The tunnel whose way out is gone was stopped at once; nothing more was
  // asked of anyone while the network is away.
  ASSERT_EQ(stand_in_.runs().size(), 1u);
  EXPECT_TRUE(stand_in_.runs()[0].got_sigterm);
  EXPECT_EQ(out_lines_like("[corvex] 网络"), std::vector<std::string>{kMoved});
  EXPECT_EQ(bridge_->requests().size(), 1u);
  const auto entries = tray_.entries();
  EXPECT_EQ(std::vector<std::string>(entries.end() - 3, entries.end()), waiting_for_network())
      << "no wait is shown: the flow waits for the network";

  go_online();
  ASSERT_TRUE(tray_.wait_connected(2));
  EXPECT_EQ(bridge_->requests().size(), 2u);
  disconnect();
  ASSERT_TRUE(flow->finish());
  EXPECT_EQ(sign_in_calls(), 0);
  EXPECT_EQ(notices(), (std::vector<ReceivedNotification>{kMovedNotice, kBack}));
  expect_one_notice_replaced();
}

// "连接" is never greyed out by the network's state: chosen while the flow
// waits, it ends the wait and the same flow makes its attempt at once.
TEST_F(SystemFlowTest, ConnectChosenWhileWaitingForTheNetworkStartsTheAttemptInTheSameFlow) {
  use_stored_demo_token();
  go_offline();
  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_for(status("● 等待网络…")));
  EXPECT_EQ(tray_.entries(), concat({working(), waiting_for_network()}));

  const auto chosen = std::chrono::steady_clock::now();
  tray_.on_ui([this] { connection().start_connect(true); });
  ASSERT_TRUE(tray_.wait_for(status("● 刷新登录…")));
  EXPECT_LT(std::chrono::steady_clock::now() - chosen, 2s);
  // The identity provider and the bridge are on loopback, which the lost
  // default route leaves: the attempt gets through.
  ASSERT_TRUE(tray_.wait_connected());
  EXPECT_TRUE(tray_.state().flags->flow_active());
  disconnect();
  ASSERT_TRUE(flow->finish());
  EXPECT_EQ(bridge_->requests().size(), 1u) << "one flow, one attempt";
}

// ---- The network moves under a running tunnel ---------------------------------

TEST_F(SystemFlowTest, TheTunnelsOwnInterfaceRestartsNothingAndAMoveToCableRestartsItOnce) {
  use_stored_demo_token();
  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_connected());

  change_and_settle(
      [this] { network_.bring_up_tunnel_interface(); },
      [] { return route_interface(TestNetwork::kCompanyAddress) == int(if_nametoindex("ppp0")); });
  ASSERT_EQ(stand_in_.runs().size(), 1u);
  EXPECT_FALSE(stand_in_.runs()[0].got_sigterm);
  EXPECT_THAT(out_lines_like("[corvex] 网络"), IsEmpty());

  network_.switch_to_cable();
  ASSERT_TRUE(tray_.wait_connected(2));
  // Settled on the new network, the new tunnel stays.
  change_and_settle(
      [this] {
        TestNetwork::ip({"route", "add", "192.0.2.0/24", "via", "198.51.100.1"});
      },
      [] { return route_interface("192.0.2.1") == int(if_nametoindex("cable0")); });
  const auto runs = stand_in_.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].got_sigterm);
  EXPECT_FALSE(runs[1].got_sigterm);
  EXPECT_EQ(out_lines_like("[corvex] 网络"), std::vector<std::string>{kMoved});
  EXPECT_EQ(bridge_->requests().size(), 2u);
  EXPECT_EQ(sign_in_calls(), 0);

  disconnect();
  ASSERT_TRUE(flow->finish());
  EXPECT_EQ(notices(), (std::vector<ReceivedNotification>{kMovedNotice, kBack}));
  expect_one_notice_replaced();
}

// ---- IPv6 beside a full tunnel ---------------------------------------------------

// openfortivpn's full tunnel: the two halves through its link, made before
// its up line; the gateway is pinned to the uplink first, as openfortivpn
// pins it, so that the way to it does not move.
class FullTunnelFlowTest : public SystemFlowTest {
 protected:
  FullTunnelFlowTest() {
    TestNetwork::ip(
        {"route", "add", std::string(TestNetwork::kGateway) + "/32", "via", "192.0.2.1"});
    stand_in_.set_plan(TestNetwork::kGateway,
                       "out INFO:   Negotiation complete.\n"
                       "make-link 0.0.0.0/1 128.0.0.0/1\n"
                       "out INFO:   Interface ppp0 is UP.\n"
                       "out INFO:   Tunnel is up and running.\n"
                       "wait-term\n"
                       "exit 0\n");
  }

  bool shows_ipv6_blocked() {
    return nlohmann::json::parse(tray_.status_json())["ipv6_blocked"] == true;
  }
};

// The tray learns from the helper that IPv6 beside the tunnel is blocked,
// and forgets it with the tunnel.
TEST_F(FullTunnelFlowTest, ShowsIpv6OutsideTheTunnelBlocked) {
  use_stored_demo_token();
  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_connected());
  wait_until([this] { return shows_ipv6_blocked(); }, "ipv6_blocked in the status", kWaitLimit);
  EXPECT_EQ(exchange(protocol::request::kStatus), protocol::reply::kRunningTrueIpv6Blocked);
  disconnect();
  ASSERT_TRUE(flow->finish());
  EXPECT_FALSE(shows_ipv6_blocked());
  EXPECT_EQ(stand_in_.runs().size(), 1u) << "the gateway's way out did not move";
}

// A full tunnel the helper already runs (another session's) is shown
// blocked too.
TEST_F(FullTunnelFlowTest, ATunnelFoundRunningShowsIpv6OutsideItBlocked) {
  start_helper();
  const UniqueFd tunnel = connect_unix();
  ASSERT_EQ(send_bytes(tunnel.get(), protocol::encode_connect({{.host = TestNetwork::kGateway,
                                                                .port = "10443",
                                                                .username = "other",
                                                                .ticket = "T",
                                                                .trusted_cert = kCert}})),
            0);
  LineStream lines(tunnel.get());
  for (auto line = lines.next(); line != protocol::kTunnelUpLine; line = lines.next()) {
    ASSERT_TRUE(line) << "the stream ended before the tunnel was up";
  }
  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_for(status("● 已连接(既有隧道)")));
  wait_until([this] { return shows_ipv6_blocked(); }, "ipv6_blocked in the status", kWaitLimit);
  disconnect();
  ASSERT_TRUE(flow->finish());
}

// A tunnel that is up when the network changes to the company's own is not
// cut for it: brought back after the move (its connection could not
// survive it) without the beacon being asked, and it stays up.
TEST_F(SystemFlowTest, ATunnelUpWhenTheNetworkMovesIntoTheOfficeComesBackWithoutAskingTheBeacon) {
  use_stored_demo_token();
  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_connected());

  BeaconStandIn beacon;
  write_file("/etc/corvex/corvex.conf", "[trusted-network]\nbeacon = " + beacon.address() +
                                            "\nbeacon-cert = " + beacon.first_digest() + "\n");
  network_.switch_to_cable();
  ASSERT_TRUE(tray_.wait_connected(2));
  EXPECT_EQ(stand_in_.runs().size(), 2u);
  EXPECT_EQ(beacon.connections(), 0);
  EXPECT_THAT(out_lines_like("[corvex] 公司网络信标"), IsEmpty());
  disconnect();
  ASSERT_TRUE(flow->finish());
  std::filesystem::remove("/etc/corvex/corvex.conf");
}

// ---- Sleep and resume -----------------------------------------------------------

TEST_F(SystemFlowTest, SleepStopsTheTunnelBeforeTheLockGoesAndResumeBringsItBackWithAFreshTicket) {
  use_stored_demo_token();
  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_connected());

  logind_.prepare_for_sleep(true);
  ASSERT_TRUE(logind_.wait_released(0, kWaitLimit));
  // By the time the lock went, the tunnel was down and the tray said so.
  ASSERT_EQ(stand_in_.runs().size(), 1u);
  EXPECT_TRUE(stand_in_.runs()[0].got_sigterm);
  EXPECT_EQ(exchange(protocol::request::kStatus), protocol::reply::kRunningFalse);
  ASSERT_TRUE(tray_.wait_for(status("● 等待网络…")));
  EXPECT_TRUE(tray_.state().flags->flow_active());

  logind_.prepare_for_sleep(false);
  ASSERT_TRUE(tray_.wait_connected(2));
  EXPECT_EQ(bridge_->requests().size(), 2u) << "a fresh ticket";
  EXPECT_NE(stand_in_.runs()[1].conf, "");
  EXPECT_TRUE(logind_.wait_for_locks(2, kWaitLimit)) << "awake again, the lock is taken anew";
  EXPECT_TRUE(logind_.lock_held(1));

  disconnect();
  ASSERT_TRUE(flow->finish());
  EXPECT_EQ(sign_in_calls(), 0);
  EXPECT_THAT(notices(), IsEmpty()) << "the tunnel was stopped for the sleep, not dropped";
}

// Sleep after the session has begun but before the helper has acted on its
// request: the helper finds nothing to stop then, so the client lets go of
// the session's connection, which stops the tunnel as soon as it starts;
// only then does the lock go.
TEST_F(SystemFlowTest, SleepBeforeTheHelperStartsTheTunnelStopsItBeforeTheLockGoes) {
  serve_tickets(ticket_reply());
  sign_in_gives(TokenSet{"access-1", std::nullopt});
  HeldHelper helper;
  auto flow = start_flow(true);
  ASSERT_TRUE(helper.wait_for_connect(kWaitLimit));

  const auto start = std::chrono::steady_clock::now();
  logind_.prepare_for_sleep(true);
  ASSERT_TRUE(logind_.wait_released(0, kWaitLimit));
  EXPECT_TRUE(helper.let_go()) << "the lock went while the session's connection was still held";
  EXPECT_LT(std::chrono::steady_clock::now() - start, SleepLock::kDefaultHoldLimit);
  request_stop();
  logind_.prepare_for_sleep(false);
  ASSERT_TRUE(flow->finish());
}

// Without the helper, stopping the tunnel takes the administrator's
// password: a sleep nobody asked to stop the tunnel for opens no dialog.
// The tunnel is left (it may hang on), the user is told once, and the lock
// goes at once rather than after logind's limit.
TEST_F(SystemFlowTest, SleepWithTheDirectTunnelAsksForNoPasswordAndSaysSoOnce) {
  serve_tickets(ticket_reply());
  sign_in_gives(TokenSet{"access-1", std::nullopt});
  auto flow = start_flow(true);  // no helper installed: the direct tunnel
  ASSERT_TRUE(tray_.wait_connected());
  ASSERT_EQ(pkexec_.runs().size(), 1u) << "the tunnel's start";

  for (std::size_t sleep = 0; sleep < 2; ++sleep) {
    logind_.prepare_for_sleep(true);
    EXPECT_TRUE(logind_.wait_released(sleep, 4s)) << "within logind's default limit of 5 s";
    logind_.prepare_for_sleep(false);
    ASSERT_TRUE(logind_.wait_for_locks(sleep + 2, kWaitLimit));
  }
  EXPECT_TRUE(tray_.wait_for(status("● 隧道可能已失效(重连需管理员密码)")));
  EXPECT_EQ(pkexec_.runs().size(), 1u) << "no dialog";
  EXPECT_FALSE(stand_in_.runs().at(0).got_sigterm);

  disconnect();  // the user's own: that one may ask
  ASSERT_TRUE(flow->finish());
  EXPECT_EQ(pkexec_.runs().size(), 2u);
  EXPECT_EQ(notices(), std::vector<ReceivedNotification>{notice(
                           "VPN 隧道可能已失效",
                           "网络已变化或系统休眠,隧道可能已不能用;点“重连”将询问管理员密码")});
}

TEST_F(SystemFlowTest, SleepWithoutAutomaticModeEndsDisconnectedAndResumeStartsNothing) {
  serve_tickets(ticket_reply());
  start_helper();
  sign_in_gives(TokenSet{"access-1", std::nullopt});
  auto flow = start_flow(true);
  ASSERT_TRUE(tray_.wait_connected());

  logind_.prepare_for_sleep(true);
  ASSERT_TRUE(logind_.wait_released(0, kWaitLimit));
  EXPECT_TRUE(stand_in_.runs().at(0).got_sigterm);
  ASSERT_TRUE(flow->finish());
  logind_.prepare_for_sleep(false);
  ASSERT_TRUE(logind_.wait_for_locks(2, kWaitLimit));

  const auto entries = tray_.entries();
  EXPECT_EQ(std::vector<std::string>(entries.end() - 3, entries.end()), ended());
  EXPECT_EQ(stand_in_.runs().size(), 1u);
  EXPECT_EQ(bridge_->requests().size(), 1u);
  EXPECT_THAT(notices(), IsEmpty());
}

// A tunnel slow to stop (its program takes long over its exit) holds the
// sleep back only as long as logind itself waits, as read from logind.
class ShortDelayFlowTest : public SystemFlowTest {
 protected:
  ShortDelayFlowTest() : SystemFlowTest(std::chrono::seconds(1)) {}
};

TEST_F(ShortDelayFlowTest, ATunnelSlowToStopHoldsTheSleepOnlyAsLongAsLogindWaits) {
  stand_in_.set_plan(TestNetwork::kGateway,
                     "out INFO:   Tunnel is up and running.\nwait-term\npause 8000\nexit 0\n");
  serve_tickets(ticket_reply());
  start_helper();
  sign_in_gives(TokenSet{"access-1", std::nullopt});
  auto flow = start_flow(true);
  ASSERT_TRUE(tray_.wait_connected());

  const auto start = std::chrono::steady_clock::now();
  logind_.prepare_for_sleep(true);
  ASSERT_TRUE(logind_.wait_released(0, kWaitLimit));
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_LT(held, 4s) << "logind's 1 s, not the 5 s kept when it cannot be read";
  EXPECT_EQ(exchange(protocol::request::kStatus), protocol::reply::kRunningTrue)
      << "still stopping";
  request_stop();
  logind_.prepare_for_sleep(false);
  ASSERT_TRUE(flow->finish());
}

// ---- Notices ---------------------------------------------------------------------

TEST_F(SystemFlowTest, AutomaticModeThatCannotSignInAsksForOneManualSignIn) {
  set_auto_connect(true);
  tray_.on_ui([this] { connection().auto_start(); });
  ASSERT_TRUE(tray_.wait_for(status("● 未连接(需先登录一次)")));

  // A stored token that the identity server refuses, in a flow nobody
  // started by hand.
  start_provider();
  ASSERT_TRUE(RefreshTokenStore::store("refused-token"));
  run_flow(false);
  EXPECT_FALSE(stored_token());
  const ReceivedNotification sign_in = notice("需要登录", "自动连接需先手动登录一次(菜单 → 连接)");
  EXPECT_EQ(notices(), (std::vector<ReceivedNotification>{sign_in, sign_in}));
}

// No Secret Service at all: automatic mode cannot keep the sign-in, so the
// user is told once and the switch goes off; the connection itself goes on.
TEST_F(SystemFlowTest, WithoutAnyKeychainTheSignInIsNotKeptAndAutomaticModeGoesOff) {
  keyring_.stop();
  set_auto_connect(true);
  serve_tickets(ticket_reply());
  start_helper();
  sign_in_gives(TokenSet{"access-1", "refresh-1"});
  auto flow = start_flow(true);
  ASSERT_TRUE(tray_.wait_connected());
  EXPECT_EQ(sign_in_calls(), 1) << "no keychain to ask: the window signs in";
  EXPECT_FALSE(Settings::load().auto_connect);
  std::vector<std::string> logged;
  for (const auto& line : output_.err_lines()) {
    if (line.starts_with("[corvex] 钥匙串") || line.starts_with("[corvex] 存 refresh"))
      logged.push_back(line);
  }
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[0], StartsWith("[corvex] 存 refresh 失败(钥匙串): "));
  EXPECT_EQ(logged[1], "[corvex] 钥匙串不可用 → 自动连接已关闭");
  disconnect();
  ASSERT_TRUE(flow->finish());
  EXPECT_EQ(notices(), std::vector<ReceivedNotification>{
                           notice("无法保存登录", "钥匙串不可用,无法保存登录,自动连接已关闭")});
}

TEST_F(SystemFlowTest, AGatewayCertificateThatIsNotThePinnedOneIsLoggedEachTimeAndToldOnce) {
  TlsServer gateway;
  env_.set("OLV_VPN", gateway.url().substr(std::string("https://").size()));
  env_.set("OLV_TRUSTED_CERT", std::string(64, '0'));
  const std::string offered = gateway.certificate_digest();
  start_provider();
  ASSERT_TRUE(RefreshTokenStore::store(*demo_tokens().refresh_token));
  set_auto_connect(true);
  serve_tickets(ticket_reply());
  start_helper(kSystemPath);  // Debian's real openfortivpn
  on_sleep([this](int wait, int) {
    if (wait >= 2) request_stop();
  });

  run_flow(false);
  std::vector<std::string> logged;
  for (const auto& line : output_.err_lines()) {
    if (line.starts_with("[corvex] 网关")) logged.push_back(line);
  }
  const std::string line = "[corvex] 网关证书与固定指纹不符: " + offered;
  EXPECT_EQ(logged, (std::vector<std::string>{line, line})) << "once in each of the two attempts";
  EXPECT_EQ(bridge_->requests().size(), 2u);
  EXPECT_EQ(notices(), std::vector<ReceivedNotification>{
                           notice("网关证书不符", "网关证书与固定指纹不符,已拒绝连接")});
}

// ---- NetworkManager's word against the kernel's ---------------------------------

// A NetworkManager that says there is no network while the kernel's default
// route works (the interface is run by something else): GIO believes
// NetworkManager, the client does not wait for ever.
class NetworkManagerFlowTest : public FlowTest {
 protected:
  NetworkManagerFlowTest() {
    tray_.on_ui([this] {
      watch_ = NetworkWatch::start();
      system_->follow_network(watch_);
    });
  }

  TestNetwork network_;
  PrivateSystemBus system_bus_;
  StandInNetworkManager network_manager_{system_bus_, StandInNetworkManager::kConnectivityNone,
                                         StandInNetworkManager::kStateDisconnected};
  std::shared_ptr<NetworkWatch> watch_;
};

TEST_F(NetworkManagerFlowTest,
       NoConnectivityFromNetworkManagerWithAWorkingDefaultRouteStillConnects) {
  ASSERT_FALSE(watch_->usable()) << "GIO believes the stand-in NetworkManager";
  start_provider();
  ASSERT_TRUE(RefreshTokenStore::store(*demo_tokens().refresh_token));
  set_auto_connect(true);
  serve_tickets(ticket_reply());
  start_helper();

  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_connected());
  disconnect();
  ASSERT_TRUE(flow->finish());
  const auto entries = tray_.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), status("● 等待网络…")), 0);
}

TEST_F(NetworkManagerFlowTest, NoConnectivityAndNoDefaultRouteWaits) {
  network_.remove_default_route();
  start_provider();
  ASSERT_TRUE(RefreshTokenStore::store(*demo_tokens().refresh_token));
  set_auto_connect(true);
  serve_tickets(ticket_reply());
  start_helper();

  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_for(status("● 等待网络…")));
  EXPECT_THAT(bridge_->requests(), IsEmpty());
  request_stop();
  ASSERT_TRUE(flow->finish());
}

}  // namespace
}  // namespace corvex::test
