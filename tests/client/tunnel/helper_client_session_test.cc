// HelperClient against the real corvex-helper on its real socket path (inside
// this test process's private mount namespace), with the stand-in tunnel
// program first on the helper's PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/tunnel/helper_client.h"
#include "tests/client/tunnel/session_outcome_print.h"
#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/temp_dir.h"

namespace corvex {
namespace {

using Kind = SessionOutcome::Kind;
using Lines = std::vector<std::string>;

const std::string kCert(64, 'c');

protocol::TunnelCredentials request_for(const std::string& host) {
  return {.host = host, .port = "2382", .username = "u-7", .ticket = "t-7", .trusted_cert = kCert};
}

// A tunnel session on a thread of its own, as the connect flow runs it, with
// the lines passed on so far.
class SessionThread {
 public:
  SessionThread(const HelperClient& client, protocol::TunnelCredentials request)
      : thread_([this, &client, request = std::move(request)] { run(client, request); }) {}

  // The session ends once the helper closes its end, at the latest when the
  // helper is killed: destroy this after the helper.
  ~SessionThread() { thread_.join(); }

  // Waits until `ready` holds for the lines so far; false if the session
  // ended or the deadline passed first.
  bool wait_lines(const std::function<bool(const Lines&)>& ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::kWaitLimit, [&] { return ready(lines_) || outcome_; }) &&
           ready(lines_);
  }

  bool wait_line_containing(std::string_view text) {
    return wait_lines([&](const Lines& lines) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != line.npos; });
    });
  }

  // The outcome, or nothing if the session is still running at the deadline.
  std::optional<SessionOutcome> wait_outcome() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, test::kWaitLimit, [&] { return outcome_.has_value(); });
    return outcome_;
  }

  Lines lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void run(const HelperClient& client, const protocol::TunnelCredentials& request) {
    std::optional<SessionOutcome> outcome;
    try {
      outcome = client.run_session(request, [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        changed_.notify_all();
      });
    } catch (const std::exception& e) {
      outcome = SessionOutcome{Kind::kEnded, std::string("exception: ") + e.what()};
    }
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Lines lines_;
  std::optional<SessionOutcome> outcome_;
  std::thread thread_;  // last: it starts using the members above at once
};

test::HelperEnv env_with(const test::StandIn& stand_in) {
  test::HelperEnv env;
  env.extra.push_back(stand_in.env_entry());
  return env;
}

class RealHelperTest : public ::testing::Test {
 protected:
  // Members are destroyed bottom-up: the helper (and with it every tunnel
  // program) goes first, which ends any session still open.
  HelperClient client_;
  test::StandIn stand_in_;
  std::optional<SessionThread> session_;
  test::HelperProcess helper_{env_with(stand_in_)};
};

TEST_F(RealHelperTest, StatusAndDisconnectWithoutTunnel) {
  EXPECT_TRUE(client_.is_available());
  EXPECT_FALSE(client_.query_running());
  EXPECT_TRUE(client_.request_disconnect());
  EXPECT_FALSE(client_.query_running());
}

TEST_F(RealHelperTest, SessionRelaysBothStreamsUntilTheTunnelProgramExits) {
  stand_in_.set_plan("relay.test",
                     "out INFO:   Connected to gateway.\n"
                     "err WARN:   on standard error\n"
                     "out-hex 0a\n"
                     "wait-term\n"
                     "out INFO:   Cancelling threads...\n"
                     "out-hex 6c617374206c696e65\n"  // "last line", no line feed
                     "exit 1\n");
  session_.emplace(client_, request_for("relay.test"));
  ASSERT_TRUE(session_->wait_lines([](const Lines& lines) { return lines.size() >= 3; }));
  EXPECT_TRUE(client_.query_running());

  // The request reached the tunnel program as its configuration.
  const auto runs = stand_in_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].conf,
            "host = relay.test\nport = 2382\nusername = u-7\npassword = t-7\n"
            "trusted-cert = " +
                kCert + "\n");
  EXPECT_EQ(runs[0].args, (Lines{"-c", "/run/corvex/of.conf", "--realm", "radius"}));

  // The program ends on its own account (as when the gateway drops it), not
  // through the helper.
  ASSERT_EQ(::kill(runs[0].pid, SIGTERM), 0);
  EXPECT_EQ(session_->wait_outcome(), (SessionOutcome{Kind::kEnded, ""}));

  Lines lines = session_->lines();
  ASSERT_EQ(lines.size(), 5u);
  // The two streams interleave freely; each keeps its own order.
  Lines first(lines.begin(), lines.begin() + 3);
  const auto connected = std::find(first.begin(), first.end(), "INFO:   Connected to gateway.");
  EXPECT_LT(connected - first.begin(), std::find(first.begin(), first.end(), "") - first.begin());
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (Lines{"", "INFO:   Connected to gateway.", "WARN:   on standard error"}));
  EXPECT_EQ(lines[3], "INFO:   Cancelling threads...");
  EXPECT_EQ(lines[4], "last line");
  EXPECT_FALSE(client_.query_running());
}

TEST_F(RealHelperTest, DisconnectFromAnotherThreadEndsTheSession) {
  stand_in_.set_plan("vpn.test",
                     "out INFO:   Tunnel is up and running.\n"
                     "wait-term\n"
                     "out INFO:   Cancelling threads...\n"
                     "exit 0\n");
  session_.emplace(client_, request_for("vpn.test"));
  ASSERT_TRUE(session_->wait_line_containing("Tunnel is up"));

  EXPECT_TRUE(client_.request_disconnect());
  EXPECT_EQ(session_->wait_outcome(), (SessionOutcome{Kind::kEnded, ""}));
  EXPECT_EQ(session_->lines(),
            (Lines{"INFO:   Tunnel is up and running.", "INFO:   Cancelling threads..."}));
  const auto runs = stand_in_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].got_sigterm);
  EXPECT_FALSE(client_.query_running());
}

TEST_F(RealHelperTest, SecondSessionWhileOneRunsIsRefused) {
  stand_in_.set_plan("vpn.test", "out INFO:   Tunnel is up and running.\nwait-term\nexit 0\n");
  session_.emplace(client_, request_for("vpn.test"));
  ASSERT_TRUE(session_->wait_line_containing("Tunnel is up"));

  bool called = false;
  EXPECT_EQ(client_.run_session(request_for("vpn.test"), [&](std::string_view) { called = true; }),
            (SessionOutcome{Kind::kRefused, "{\"error\":\"already connected\"}"}));
  EXPECT_FALSE(called);

  // The first tunnel runs on untouched.
  EXPECT_TRUE(client_.query_running());
  EXPECT_EQ(stand_in_.runs().size(), 1u);
  EXPECT_TRUE(client_.request_disconnect());
  EXPECT_EQ(session_->wait_outcome(), (SessionOutcome{Kind::kEnded, ""}));
}

TEST(RealHelper, MissingTunnelProgramIsRefusedWithTheSpawnError) {
  test::TempDir empty;
  test::HelperEnv env;
  env.path = empty.path().string();
  test::HelperProcess helper(env);
  bool called = false;
  EXPECT_EQ(
      HelperClient().run_session(request_for("vpn.test"), [&](std::string_view) { called = true; }),
      (SessionOutcome{Kind::kRefused,
                      "{\"error\":\"spawn: No such file or directory (os error 2)\"}"}));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace corvex

int main(int argc, char** argv) { return corvex::test::helper_test_main(argc, argv); }
