// The direct tunnel with the stand-in pkexec first on PATH: it runs the
// stand-in tunnel program, and its stop command the real pkill (this test
// program has a PID namespace of its own).
#include "client/tunnel/direct_tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tests/client/tunnel/flow_fixture.h"
#include "tests/support/tls_gateway.h"

namespace corvex::test {
namespace {

using ::testing::IsEmpty;

// An empty /tmp of this test's own, so that the file name, which holds the
// process id, cannot meet another test program's (process ids repeat across
// PID namespaces). The mount namespace is already private.
// A checkout or build tree that itself lies under /tmp (a CI clone, say) is
// carried over into the new /tmp, or the stand-in programs would vanish.
class PrivateTmp {
 public:
  PrivateTmp() {
    const std::filesystem::path outer = "/run/corvex/outer-tmp";
    std::filesystem::create_directories(outer);
    if (::mount("/tmp", outer.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      throw std::runtime_error("cannot keep the outer /tmp");
    }
    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
      throw std::runtime_error("cannot mount a private /tmp");
    }
    for (const std::filesystem::path tree : {CORVEX_SOURCE_DIR, CORVEX_BINARY_DIR}) {
      const auto inside = tree.lexically_relative("/tmp");
      if (inside.empty() || *inside.begin() == "..") continue;
      const auto top = *inside.begin();
      std::filesystem::create_directories("/tmp" / top);
      if (::mount((outer / top).c_str(), ("/tmp" / top).c_str(), nullptr, MS_BIND | MS_REC,
                  nullptr) != 0) {
        throw std::runtime_error("cannot carry " + tree.string() + " into the private /tmp");
      }
    }
  }
  ~PrivateTmp() { (void)::umount2("/tmp", MNT_DETACH); }
  PrivateTmp(const PrivateTmp&) = delete;
  PrivateTmp& operator=(const PrivateTmp&) = delete;
};

class DirectTunnelTest : public ::testing::Test {
 protected:
  DirectTunnelTest() {
    config_.gateway = kGateway;
    config_.trusted_cert = kCert;
  }

  static ScopedEnv environment(const StandIn& stand_in, const TempDir& runtime) {
    ScopedEnv env = endpoint_env(stand_in);
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    return env;
  }

  std::filesystem::path conf_in(const std::filesystem::path& dir) const {
    return dir / ("corvex-" + std::to_string(::getpid()) + ".conf");
  }

  // The direct tunnel under test, and the connection its lines go to, built
  // on first use with the stand-in pkexec as the test has set it by then.
  DirectTunnel& tunnel() {
    const std::lock_guard lock(mutex_);
    if (!connection_) {
      direct_ = std::make_shared<DirectTunnel>(pkexec_->program());
      connection_ = Connection::create(tray_.shell(), tray_.state().flags,
                                       std::make_shared<SystemEvents>(), direct_);
    }
    return *direct_;
  }

  // The lines go where the connect flow sends them without a session.
  DirectTunnel::End run() {
    DirectTunnel& direct = tunnel();
    std::shared_ptr<Connection> connection;
    {
      const std::lock_guard lock(mutex_);
      connection = connection_;
    }
    return direct.run(config_, ticket_,
                      [connection, user = ticket_.username](std::string_view line) {
                        connection->on_tunnel_line(line, user);
                      });
  }

  PrivateTmp tmp_;
  StandIn stand_in_;
  TempDir runtime_;
  std::optional<StandInPkexec> pkexec_{std::in_place};
  ScopedEnv env_ = environment(stand_in_, runtime_);
  OutputCapture output_;
  RecordingTray tray_;
  EndpointConfig config_ = EndpointConfig::defaults();
  VpnTicket ticket_{kUser, "T-1"};
  std::mutex mutex_;
  std::shared_ptr<DirectTunnel> direct_;    // guarded by mutex_
  std::shared_ptr<Connection> connection_;  // guarded by mutex_
};

class ConfLocationTest : public DirectTunnelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConfLocationTest, TunnelProgramGetsAPrivateFileThatIsGoneWhenItExits) {
  const bool runtime_dir_set = GetParam();
  if (!runtime_dir_set) env_.unset("XDG_RUNTIME_DIR");
  const auto path = conf_in(runtime_dir_set ? runtime_.path() : std::filesystem::path("/tmp"));
  ASSERT_EQ(DirectTunnel::conf_path(), path);
  // "Tunnel is up" comes on standard error; a quoted "error" is just output
  // here (only the helper's replies carry error objects).
  stand_in_.set_plan(
      kGatewayHost,
      "out INFO:   Connected to gateway.\nout {\"error\":\"not a refusal\"}\n"
      "err INFO:   Tunnel is up and running.\nwait-term\nout INFO:   Cancelling threads...\n");

  DirectTunnel::End outcome = DirectTunnel::End::kFailed;
  FlowThread running([&] { outcome = run(); });
  ASSERT_TRUE(tray_.wait_connected());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(tunnel().running());
  EXPECT_TRUE(tunnel().stop());
  ASSERT_TRUE(running.finish());

  EXPECT_EQ(outcome, DirectTunnel::End::kTunnelEnded);
  EXPECT_FALSE(tunnel().running());
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto runs = stand_in_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-c", path.string(), "--realm", "radius"}));
  EXPECT_EQ(runs[0].conf_mode, 0600u);
  EXPECT_EQ(runs[0].conf,
            std::string("host = gw.test\nport = 10443\nusername = alice\npassword = T-1\n"
                        "trusted-cert = ") +
                kCert + "\n");
  EXPECT_EQ(runs[0].fds, "0 1 2") << "nothing but the standard streams reaches the root program";
  EXPECT_TRUE(runs[0].got_sigterm);
  EXPECT_EQ(pkexec_->runs(),
            (std::vector<std::vector<std::string>>{
                {"/usr/bin/env", "SSL_CERT_FILE=/dev/null", "SSL_CERT_DIR=/dev/null",
                 "openfortivpn", "-c", path.string(), "--realm", "radius"},
                {"/usr/bin/pkill", "-TERM", "-f", DirectTunnel::stop_pattern(path)},
            }));

  // The two pipes are read by two watchers: lines keep their order within
  // a pipe only.
  ASSERT_TRUE(output_.wait_for_out("[openfortivpn] INFO:   Cancelling threads..."));
  auto echoed = output_.out_lines();
  std::sort(echoed.begin(), echoed.end());
  EXPECT_EQ(echoed, (std::vector<std::string>{"[openfortivpn] INFO:   Cancelling threads...",
                                              "[openfortivpn] INFO:   Connected to gateway.",
                                              "[openfortivpn] INFO:   Tunnel is up and running.",
                                              "[openfortivpn] {\"error\":\"not a refusal\"}"}));
  EXPECT_EQ(output_.err_lines(), std::vector<std::string>{});
  EXPECT_EQ(tray_.entries(), connected(kUser));
}

INSTANTIATE_TEST_SUITE_P(DirectTunnel, ConfLocationTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "InRuntimeDir" : "InTmpWithoutRuntimeDir");
});

struct RefusedCase {
  const char* name;
  bool plant_link;
  std::string username;
  std::string ticket;
  std::string error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedFileTest : public DirectTunnelTest,
                        public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFileTest, NothingStartsAndNothingIsWrittenThroughALink) {
  const RefusedCase& c = GetParam();
  const auto path = conf_in(runtime_.path());
  const auto target = runtime_ / "target";
  if (c.plant_link) {
    write_file(target, "keep");
    std::filesystem::create_symlink(target, path);
  }
  ticket_ = {c.username, c.ticket};

  EXPECT_EQ(run(), DirectTunnel::End::kFailed);
  EXPECT_EQ(output_.err_lines(), std::vector<std::string>{c.error});
  EXPECT_THAT(pkexec_->runs(), IsEmpty());
  EXPECT_THAT(stand_in_.runs(), IsEmpty());
  EXPECT_TRUE(tray_.entries().empty());
  if (c.plant_link) {
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read_file(target), "keep");
  } else {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    DirectTunnel, RefusedFileTest,
    ::testing::Values(RefusedCase{"PlantedLink", true, kUser, "T-1",
                                  "[corvex] 写配置失败: File exists (os error 17)"},
                      RefusedCase{"LineFeedInTicket", false, kUser, "T-1\nusername = mallory",
                                  "[corvex] 写配置失败: password 的值含控制字符"},
                      RefusedCase{"CarriageReturnInUserName", false, "alice\r", "T-1",
                                  "[corvex] 写配置失败: username 的值含控制字符"},
                      RefusedCase{"TabInTicket", false, kUser, "T-1\t",
                                  "[corvex] 写配置失败: password 的值含控制字符"},
                      RefusedCase{"NulInUserName", false, std::string("alice\0x", 7), "T-1",
                                  "[corvex] 写配置失败: username 的值含控制字符"},
                      RefusedCase{"DeleteInTicket", false, kUser, "T\x7f",
                                  "[corvex] 写配置失败: password 的值含控制字符"}),
    [](const auto& info) { return std::string(info.param.name); });

// The real openfortivpn, started as the direct tunnel starts it, against a
// gateway whose certificate an authority the machine trusts has issued:
// only the pinned digest lets the user name and the ticket through.
class DirectTunnelPin : public DirectTunnelTest, public ::testing::WithParamInterface<bool> {
 protected:
  DirectTunnelPin() {
    // The stand-in pkexec runs whatever openfortivpn comes first on PATH:
    // here Debian's.
    std::string path;
    for (const char* entry = ::getenv("PATH"); entry && *entry;) {
      const char* end = std::strchr(entry, ':');
      const std::string dir(entry, end ? end : entry + std::strlen(entry));
      if (dir != stand_in_dir().string()) path += (path.empty() ? "" : ":") + dir;
      entry = end ? end + 1 : nullptr;
    }
    env_.set("PATH", path);
    config_.gateway = std::string(kGatewayName) + ":" + gateway_.port();
  }

  TlsGateway gateway_;
  SystemTrust trust_{gateway_.authority()};
};

TEST_P(DirectTunnelPin, OnlyThePinnedDigestLetsTheGatewayIn) {
  const bool pinned = GetParam();
  config_.trusted_cert = pinned ? gateway_.digest() : std::string(64, '0');

  DirectTunnel::End outcome = DirectTunnel::End::kFailed;
  FlowThread running([&] { outcome = run(); });
  if (pinned) {
    const std::string& received = gateway_.wait_for("&ajax=1");
    EXPECT_NE(received.find("\r\n\r\nusername=alice&credential=T-1&realm=radius&ajax=1"),
              std::string::npos)
        << received;
    EXPECT_TRUE(tunnel().stop());
  } else {
    const std::string& received = gateway_.wait_for_first_connection_end();
    EXPECT_EQ(received.find("POST "), std::string::npos) << received;
    EXPECT_EQ(received.find("T-1"), std::string::npos) << received;
  }
  const bool ended = running.finish();
  if (!ended) (void)tunnel().stop();  // a login that got through waits for an answer
  ASSERT_TRUE(ended);
  EXPECT_EQ(outcome, DirectTunnel::End::kTunnelEnded);
  if (!pinned) {
    EXPECT_TRUE(
        output_.wait_for_out("[openfortivpn] ERROR:      --trusted-cert " + gateway_.digest()))
        << ::testing::PrintToString(output_.out_lines());
  }
}

INSTANTIATE_TEST_SUITE_P(DirectTunnel, DirectTunnelPin, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "PinnedDigest" : "OtherDigest");
});

// During a certificate rotation the file gets one trusted-cert line per
// pin, in the given order; a pin of another shape starts nothing.
TEST_F(DirectTunnelTest, EveryPinnedDigestGetsItsLine) {
  const std::string rotated(64, 'b');
  config_.trusted_cert = std::string(kCert) + "," + rotated;
  stand_in_.set_plan(kGatewayHost, "out INFO:   Tunnel is up and running.\nexit 0\n");
  EXPECT_EQ(run(), DirectTunnel::End::kTunnelEnded);
  const auto runs = stand_in_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].conf,
            "host = gw.test\nport = 10443\nusername = alice\npassword = T-1\ntrusted-cert = " +
                std::string(kCert) + "\ntrusted-cert = " + rotated + "\n");

  config_.trusted_cert = std::string(kCert) + ";" + rotated;
  EXPECT_EQ(run(), DirectTunnel::End::kFailed);
  EXPECT_EQ(output_.err_lines(),
            std::vector<std::string>{
                "[corvex] 写配置失败: trusted-cert 不是以逗号分隔的 64 位十六进制摘要"});
  EXPECT_EQ(stand_in_.runs().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(conf_in(runtime_.path())));
}

TEST_F(DirectTunnelTest, MissingPkexecFailsTheAttemptAndRemovesTheFile) {
  pkexec_.reset();
  pkexec_.emplace(StandInPkexec::Presence::kMissing);

  EXPECT_EQ(run(), DirectTunnel::End::kFailed);
  EXPECT_EQ(output_.err_lines(),
            std::vector<std::string>{
                "[corvex] 启动 openfortivpn 失败: No such file or directory (os error 2)"});
  EXPECT_FALSE(std::filesystem::exists(conf_in(runtime_.path())));
  EXPECT_THAT(stand_in_.runs(), IsEmpty());
}

// pkexec's answer to a dismissed dialog (126) or a failed authentication
// (127): nothing ran, and that is said once.
class RefusedAuthenticationTest : public DirectTunnelTest,
                                  public ::testing::WithParamInterface<int> {};

TEST_P(RefusedAuthenticationTest, EndsTheRunAsNotAuthorizedAndRemovesTheFile) {
  const int status = GetParam();
  pkexec_->refuse_with(status);
  EXPECT_EQ(run(), DirectTunnel::End::kNotAuthorized);
  EXPECT_EQ(output_.err_lines(),
            std::vector<std::string>{"[corvex] 管理员授权未通过(pkexec 退出码 " +
                                     std::to_string(status) + "),隧道未启动"});
  EXPECT_EQ(pkexec_->runs().size(), 1u);
  EXPECT_THAT(stand_in_.runs(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(conf_in(runtime_.path())));
  EXPECT_FALSE(tunnel().running());
}

INSTANTIATE_TEST_SUITE_P(DirectTunnel, RefusedAuthenticationTest, ::testing::Values(126, 127));

// The tunnel started is the object's own: another DirectTunnel in the same
// process (same configuration path) neither sees it nor stops it, and asks
// for no authentication.
TEST_F(DirectTunnelTest, AnotherDirectTunnelNeitherSeesNorStopsThisOnesTunnel) {
  stand_in_.set_plan(kGatewayHost, "out INFO:   Tunnel is up and running.\nwait-term\nexit 0\n");
  DirectTunnel::End outcome = DirectTunnel::End::kFailed;
  FlowThread running([&] { outcome = run(); });
  ASSERT_TRUE(tray_.wait_connected());

  const DirectTunnel other(pkexec_->program());
  EXPECT_FALSE(other.running());
  EXPECT_TRUE(other.stop());
  EXPECT_EQ(pkexec_->runs().size(), 1u) << "only the tunnel's start";
  EXPECT_TRUE(tunnel().running());

  EXPECT_TRUE(tunnel().stop());
  ASSERT_TRUE(running.finish());
  EXPECT_EQ(outcome, DirectTunnel::End::kTunnelEnded);
  EXPECT_EQ(pkexec_->runs().size(), 2u);
}

TEST_F(DirectTunnelTest, StopWithoutATunnelOfItsOwnAsksForNoAuthentication) {
  EXPECT_FALSE(tunnel().running());
  EXPECT_TRUE(tunnel().stop());
  EXPECT_THAT(pkexec_->runs(), IsEmpty());
}

// Other tunnel programs on the machine (a helper's, another session's, one
// whose file name merely starts like this client's) are none of its business.
TEST_F(DirectTunnelTest, StopEndsOnlyTheTunnelThisClientStarted) {
  const auto path = conf_in(runtime_.path());
  const TempDir others;
  write_file(others / "of.conf", "host = helper.test\n");
  write_file(path.string() + ".old", "host = old.test\n");
  ChildProcess helpers({"openfortivpn", "-c", (others / "of.conf").string(), "--realm", "radius"},
                       others / "helper.out", others / "helper.err");
  ChildProcess similar({"openfortivpn", "-c", path.string() + ".old", "--realm", "radius"},
                       others / "old.out", others / "old.err");
  // A command line that only ends like the tunnel's (a shell, a pager).
  ChildProcess shell(
      {"sh", "-c", "sleep 60; :", "openfortivpn", "-c", path.string(), "--realm", "radius"},
      others / "sh.out", others / "sh.err");
  // Both are the stand-in tunnel program by now, running its default plan.
  wait_until([&] { return stand_in_.runs().size() == 2; }, "the other tunnel programs");

  DirectTunnel::End outcome = DirectTunnel::End::kFailed;
  FlowThread running([&] { outcome = run(); });
  ASSERT_TRUE(tray_.wait_connected());
  EXPECT_TRUE(tunnel().stop());
  ASSERT_TRUE(running.finish());
  EXPECT_EQ(outcome, DirectTunnel::End::kTunnelEnded);

  // The others still run: they would have ended at once on the signal.
  for (ChildProcess* other : {&helpers, &similar, &shell}) {
    EXPECT_THROW(other->wait(std::chrono::seconds(1)), std::runtime_error)
        << "another tunnel was stopped";
  }
  EXPECT_EQ(stand_in_.runs().size(), 3u);
}

// The pattern as pkill reads it (a POSIX extended regular expression over
// the command line, its arguments joined by spaces).
TEST(DirectTunnelStopPattern, MatchesOnlyTheWholeCommandLineOfTheTunnel) {
  const std::filesystem::path conf = "/run/user/1000/a.b+c(1)[x]/corvex-42.conf";
  regex_t pattern;
  ASSERT_EQ(::regcomp(&pattern, DirectTunnel::stop_pattern(conf).c_str(), REG_EXTENDED | REG_NOSUB),
            0);
  const std::string tail = " -c " + conf.string() + " --realm radius";
  const struct {
    std::string command_line;
    bool matches;
  } cases[] = {
      {"openfortivpn" + tail, true},
      {"/usr/bin/openfortivpn" + tail, true},
      {"less openfortivpn" + tail, false},
      {"sh -c sleep 60; : openfortivpn" + tail, false},
      {"xopenfortivpn" + tail, false},
      {"openfortivpn" + tail + " --x", false},
      {"openfortivpn -c /run/user/1000/aXb+c(1)[x]/corvex-42.conf --realm radius", false},
      {"openfortivpn -c " + conf.string() + ".old --realm radius", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(::regexec(&pattern, c.command_line.c_str(), 0, nullptr, 0) == 0, c.matches)
        << c.command_line;
  }
  ::regfree(&pattern);
}

}  // namespace
}  // namespace corvex::test
