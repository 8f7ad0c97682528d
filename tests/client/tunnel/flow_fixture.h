// A connect flow among real parts: private desktop folders and settings, the
// real keychain (gnome-keyring on this test's own session bus), the test
// identity provider when asked for, a scripted local server as the ticket
// bridge, the real corvex-helper on its real socket (this test process has
// its own /run/corvex) with the stand-in tunnel program, and the stand-in
// pkexec for the direct route. The tray is a RecordingTray; standard output
// and error are captured.
//
// Two things are replaced, through ConnectionParts: the login window (a
// scripted answer, noting whether a refresh token was still stored when it
// was asked; or, when asked for, the real sign-in against a desktop that
// records its windows) and the passing of time (each one-second step of a
// wait between attempts is noted and may trigger something instead of
// sleeping; the waits between checks of an adopted tunnel are noted and
// may be shortened).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/signin/keychain.h"
#include "client/tunnel/connection.h"
#include "tests/client/tunnel/recording_tray.h"
#include "tests/support/conn_output_capture.h"
#include "tests/support/conn_pkexec.h"
#include "tests/support/desktop_session.h"
#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/http_server.h"
#include "tests/support/oidc_provider.h"

namespace corvex::test {

inline constexpr char kGatewayHost[] = "gw.test";
inline constexpr char kGateway[] = "gw.test:10443";
inline constexpr char kCert[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr char kUser[] = "alice";

// The token the keychain holds; nothing when none is stored or the keychain
// gives no answer (locked, unreachable).
inline std::optional<std::string> stored_token() {
  auto loaded = RefreshTokenStore::load();
  return loaded ? *loaded : std::nullopt;
}

// The bridge's answer with a ticket for kUser.
std::string ticket_reply(const std::string& ticket = "T-1");

// Environment variables set for a scope and restored at its end. Set them
// before the threads that might read them start.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(ScopedEnv&&) = default;
  ScopedEnv& operator=(ScopedEnv&&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// OLV_VPN, OLV_TRUSTED_CERT, endpoints nobody answers on until a test
// starts them, and the stand-in tunnel program's folder.
ScopedEnv endpoint_env(const StandIn& stand_in);

// A flow running on a thread of the test.
class FlowThread {
 public:
  explicit FlowThread(std::function<void()> flow);
  ~FlowThread();
  // Waits (bounded) until the flow has returned; false if it did not.
  bool finish();

 private:
  std::future<void> done_;
  std::thread thread_;
};

class FlowTest : public ::testing::Test {
 protected:
  FlowTest() = default;
  ~FlowTest() override;

  // The bridge answers every request with `reply`; OLV_BRIDGE points at it.
  void serve_tickets(const std::string& reply);
  // Starts the identity provider; OLV_KEYCLOAK points at it.
  void start_provider();
  // Real tokens of the demo user from the provider (start it first).
  TokenSet demo_tokens();
  // The real helper with the stand-in tunnel program (or the given PATH).
  void start_helper(std::optional<std::string> path = std::nullopt);
  void set_auto_connect(bool on);
  // Automatic mode with the demo user's stored sign-in, a bridge that hands
  // out tickets and the real helper: what a laptop has after its first
  // connect.
  void use_stored_demo_token();

  // The scripted login window gives `answer`.
  void sign_in_gives(Result<TokenSet> answer);
  // The real sign-in (SignIn::interactive) instead, its window on the
  // RecordingTray's desktop.
  void use_real_sign_in() { real_sign_in_ = true; }
  // Called at every one-second step of a wait with the wait's number
  // (from 1) and the step's number within it (from 1).
  void on_sleep(std::function<void(int wait, int step)> hook) { sleep_hook_ = std::move(hook); }
  // Waits between the checks of an adopted tunnel last at most `cap` (they
  // still end at once when the flow is stopped).
  void cap_adopted_waits(std::chrono::milliseconds cap) { wait_cap_ = cap; }
  // Reconnect waits at most `limit` for the old flow to end.
  void limit_old_flow_wait(std::chrono::milliseconds limit) { old_flow_limit_ = limit; }
  // The waits asked for between the checks of an adopted tunnel, in order.
  std::vector<std::chrono::milliseconds> adopted_waits() const;

  ConnectionParts parts();
  // The connection under test, built on first use with the parts as the
  // test has set them by then, over the tray's flags, system_ and the
  // direct tunnel with the stand-in pkexec.
  Connection& connection();
  void run_flow(bool interactive) { connection().run_flow(interactive); }
  std::unique_ptr<FlowThread> start_flow(bool interactive);
  void disconnect();  // the menu's "断开", on the UI thread
  void request_stop() { tray_.state().flags->request_stop(); }

  // The one-second steps taken in each wait so far, one entry per wait.
  std::vector<int> wait_steps() const;
  int sign_in_calls() const { return static_cast<int>(token_stored_at_sign_in_.size()); }
  const std::vector<bool>& token_stored_at_sign_in() const { return token_stored_at_sign_in_; }

  PrivateDesktopDirs dirs_;
  Keyring keyring_;
  StandIn stand_in_;
  StandInPkexec pkexec_;
  ScopedEnv env_ = endpoint_env(stand_in_);
  std::optional<OidcProvider> provider_;
  std::optional<ScriptedHttpServer> bridge_;
  std::optional<HelperProcess> helper_;
  OutputCapture output_;
  RecordingTray tray_;
  // What the system tells the connection; tests hand it their watches.
  std::shared_ptr<SystemEvents> system_ = std::make_shared<SystemEvents>();

 private:
  std::mutex connection_mutex_;
  std::shared_ptr<Connection> connection_;  // guarded by connection_mutex_
  std::optional<Result<TokenSet>> sign_in_answer_;
  bool real_sign_in_ = false;
  std::vector<bool> token_stored_at_sign_in_;
  std::function<void(int, int)> sleep_hook_;
  std::vector<int> wait_steps_;  // written by the flow's thread; read once it has ended
  std::optional<std::chrono::milliseconds> wait_cap_;
  std::optional<std::chrono::milliseconds> old_flow_limit_;
  mutable std::mutex adopted_waits_mutex_;
  std::vector<std::chrono::milliseconds> adopted_waits_;  // guarded by adopted_waits_mutex_
};

}  // namespace corvex::test
