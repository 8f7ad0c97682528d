// The connect flow among real parts (flow_fixture.h): what it posts to the
// tray, in order, what it logs on which stream, and what it leaves in the
// keychain, at the helper and at the bridge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "client/signin/keychain.h"
#include "client/tunnel/direct_tunnel.h"
#include "protocol/messages.h"
#include "tests/client/tunnel/flow_fixture.h"
#include "tests/support/tls_gateway.h"

namespace corvex::test {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::vector<std::string> kNoLines;
// The log line of an attempt that signs in with the stored refresh token.
const std::string kStoredSignIn = "[corvex] 登录方式: 钥匙串中保存的登录";

std::vector<std::string> statuses(std::initializer_list<const char*> texts) {
  std::vector<std::string> entries;
  for (const char* text : texts) entries.push_back(status(text));
  return entries;
}

// A wait of `seconds` of which `steps` one-second steps ran (all when not
// given): shown with "连接" on, and counted down before every step but the
// first.
std::vector<std::string> waiting(unsigned seconds, unsigned steps = 0) {
  const auto text = [](unsigned left) { return "● 重连中(等 " + std::to_string(left) + "s)…"; };
  std::vector<std::string> entries = {status(text(seconds)), actions(true, true, false),
                                      icon(TrayIconKind::kWorking)};
  for (unsigned step = 1; step < (steps == 0 ? seconds : steps); ++step)
    entries.push_back(status(text(seconds - step)));
  return entries;
}

std::vector<std::string> adopted() {
  return {status("● 已连接(既有隧道)"), actions(false, true, true), icon(TrayIconKind::kConnected)};
}

const std::string kConnecting = std::string("● 连接中:") + kUser + "…";

std::string bearer_of(const ReceivedRequest& request) {
  const auto values = request.header_values("Authorization");
  return values.size() == 1 ? values[0] : "";
}

// A socket file at the helper's path that nobody accepts on: with `listening`
// something listens but never answers, without it the listener is gone and
// only the file is left.
UniqueFd plant_helper_socket(bool listening, int backlog = 8) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, protocol::kSocketPath, sizeof protocol::kSocketPath);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    throw std::runtime_error("cannot plant a socket at the helper's path");
  }
  if (!listening) fd.reset();
  return fd;
}

// ---- A running tunnel -------------------------------------------------------

// A tunnel the helper runs for a connection of the test's own, as if another
// start of the program had made it.
class AdoptTest : public FlowTest {
 protected:
  void SetUp() override {
    start_helper();
    tunnel_ = connect_unix();
    ASSERT_EQ(send_bytes(tunnel_.get(), protocol::encode_connect({{.host = kGatewayHost,
                                                                   .port = "443",
                                                                   .username = "bob",
                                                                   .ticket = "T-0",
                                                                   .trusted_cert = kCert}})),
              0);
    lines_.emplace(tunnel_.get());
    while (auto line = lines_->next()) {
      if (line->find("Tunnel is up") != std::string::npos) break;
    }
  }

  UniqueFd tunnel_;
  std::optional<LineStream> lines_;
};

TEST_F(AdoptTest, DisconnectStopsTheAdoptedTunnelAndEndsTheFlow) {
  auto flow = start_flow(true);
  ASSERT_TRUE(tray_.wait_connected());
  EXPECT_TRUE(tray_.state().flags->flow_active()) << "the flow stays to watch the tunnel";

  disconnect();
  ASSERT_TRUE(flow->finish());
  // The helper stopped its tunnel: its stream ended.
  EXPECT_NO_THROW(lines_->rest());
  ASSERT_EQ(stand_in_.runs().size(), 1u);
  EXPECT_TRUE(stand_in_.runs()[0].got_sigterm);
  EXPECT_EQ(tray_.entries(), concat({working(), adopted(), statuses({"● 断开中…"}), ended()}));
  EXPECT_FALSE(tray_.state().flags->flow_active());
  EXPECT_EQ(sign_in_calls(), 0);
  EXPECT_EQ(output_.out_lines(), kNoLines);
  EXPECT_EQ(output_.err_lines(), kNoLines);
  EXPECT_THAT(pkexec_.runs(), IsEmpty()) << "the helper was reachable";
}

TEST_F(AdoptTest, AnAdoptedTunnelThatEndsByItselfEndsTheFlow) {
  cap_adopted_waits(std::chrono::milliseconds(50));
  auto flow = start_flow(true);
  ASSERT_TRUE(tray_.wait_connected());

  // Its owner lets go, and the helper ends the tunnel.
  tunnel_.reset();
  ASSERT_TRUE(flow->finish());
  EXPECT_EQ(tray_.entries(), concat({working(), adopted(), ended()}));
  EXPECT_EQ(sign_in_calls(), 0);
  // The helper was asked at most every ten seconds (the test shortened the
  // waits, not what was asked for).
  const auto waits = adopted_waits();
  ASSERT_FALSE(waits.empty());
  for (const auto wait : waits) EXPECT_EQ(wait, std::chrono::seconds(10));
}

TEST_F(FlowTest, SilentConnectWithTheStoredRefreshTokenRunsUntilDisconnect) {
  start_provider();
  const TokenSet first = demo_tokens();
  ASSERT_TRUE(RefreshTokenStore::store(*first.refresh_token));
  set_auto_connect(true);
  serve_tickets(ticket_reply("T-1"));
  start_helper();

  auto flow = start_flow(false);
  ASSERT_TRUE(tray_.wait_connected());
  disconnect();
  ASSERT_TRUE(flow->finish());

  EXPECT_EQ(tray_.entries(), concat({working(),
                                     statuses({"● 刷新登录…", "● 领票中…"}),
                                     {status(kConnecting)},
                                     connected(kUser),
                                     statuses({"● 断开中…"}),
                                     ended()}));
  EXPECT_EQ(output_.out_lines(), (std::vector<std::string>{
                                     kStoredSignIn,
                                     "[corvex] refresh token 已存入钥匙串",
                                     "[openfortivpn] INFO:   Connected to gateway.",
                                     "[openfortivpn] INFO:   Authenticated.",
                                     "[openfortivpn] INFO:   Tunnel is up and running.",
                                     "[openfortivpn] INFO:   Cancelling threads...",
                                 }));
  // Every change of the status line is in the log, for the diagnostics.
  EXPECT_EQ(output_.status_lines(), (std::vector<std::string>{
                                        "[corvex] 状态: ● 刷新登录…",
                                        "[corvex] 状态: ● 领票中…",
                                        "[corvex] 状态: ● 连接中:" + std::string(kUser) + "…",
                                        "[corvex] 状态: ● 已连接:" + std::string(kUser),
                                        "[corvex] 状态: ● 断开中…",
                                        "[corvex] 状态: ● 已断开",
                                    }));
  EXPECT_EQ(output_.err_lines(), kNoLines);
  EXPECT_EQ(sign_in_calls(), 0);

  // The bridge got a fresh access token, and the keychain the rotated
  // refresh token, which the provider honours.
  const auto requests = bridge_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(bearer_of(requests[0]), StartsWith("Bearer ey"));
  EXPECT_NE(bearer_of(requests[0]), "Bearer " + first.access_token);
  const auto stored = stored_token();
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, *first.refresh_token);
  EXPECT_TRUE(TokenClient::refresh(EndpointConfig::from_env(), *stored));

  // The helper ran the tunnel with the ticket, and stopped it on request.
  const auto runs = stand_in_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"-c", "/run/corvex/of.conf", "--realm", "radius"}));
  EXPECT_EQ(runs[0].conf,
            std::string("host = gw.test\nport = 10443\nusername = alice\npassword = T-1\n"
                        "trusted-cert = ") +
                kCert + "\n");
  EXPECT_TRUE(runs[0].got_sigterm);
  EXPECT_FALSE(tray_.state().flags->flow_active());
}

// ---- Flows that get no access token ----------------------------------------

struct NoTokenCase {
  const char* name;
  bool refused_token_stored;  // the keychain holds a token the provider refuses
  bool interactive;
  std::vector<std::string> statuses;   // between the working look and the end
  std::vector<std::string> err_lines;  // prefixes, in order
  int sign_in_calls;
  std::string reason;  // the failure the flow ends with
};

void PrintTo(const NoTokenCase& c, std::ostream* os) { *os << c.name; }

class NoTokenTest : public FlowTest, public ::testing::WithParamInterface<NoTokenCase> {};

TEST_P(NoTokenTest, FlowEndsWithoutTicketAndForgetsARefusedToken) {
  const NoTokenCase& c = GetParam();
  start_provider();
  if (c.refused_token_stored) {
    ASSERT_TRUE(RefreshTokenStore::store("refused-token"));
  }
  serve_tickets(ticket_reply());
  sign_in_gives(Error{"登录窗口已关闭"});

  run_flow(c.interactive);
  std::vector<std::string> expected = working();
  for (const auto& text : c.statuses) expected.push_back(status(text));
  EXPECT_EQ(tray_.entries(), concat({expected, failed(c.reason)}));
  const auto failure = tray_.failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure_reason_text(failure->reason), c.reason);

  const auto err = output_.err_lines();
  ASSERT_EQ(err.size(), c.err_lines.size()) << ::testing::PrintToString(err);
  for (std::size_t i = 0; i < err.size(); ++i) EXPECT_THAT(err[i], StartsWith(c.err_lines[i]));
  // The log says which way the attempt signed in: only the stored sign-in here,
  // the window being the test's own.
  EXPECT_EQ(output_.out_lines(),
            c.refused_token_stored ? std::vector<std::string>{kStoredSignIn} : kNoLines);
  // A refused token is gone before the window would open, and afterwards.
  EXPECT_EQ(token_stored_at_sign_in(),
            std::vector<bool>(static_cast<std::size_t>(c.sign_in_calls), false));
  EXPECT_FALSE(stored_token());
  EXPECT_THAT(bridge_->requests(), IsEmpty());
  EXPECT_FALSE(tray_.state().flags->flow_active());
}

INSTANTIATE_TEST_SUITE_P(
    Flows, NoTokenTest,
    ::testing::Values(
        NoTokenCase{"AutomaticWithoutToken", false, false, {"● 需重新登录"}, {}, 0, "需重新登录"},
        NoTokenCase{"AutomaticWithRefusedToken",
                    true,
                    false,
                    {"● 刷新登录…", "● 需重新登录"},
                    {"[corvex] refresh 失败: refresh 400 Bad Request: "},
                    0,
                    "需重新登录"},
        NoTokenCase{"MenuWithRefusedTokenAndFailedSignIn",
                    true,
                    true,
                    {"● 刷新登录…", "● 登录中…", "● 登录失败"},
                    {"[corvex] refresh 失败: refresh 400 Bad Request: ",
                     "[corvex] 登录失败: 登录窗口已关闭"},
                    1,
                    "登录失败"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A refresh that gets no verdict on the token -------------------------------

struct NoVerdictCase {
  const char* name;
  std::optional<std::string> token_reply;  // none: nobody listens at the identity server
  bool auto_connect;
  bool interactive;
  std::string err_line;  // its start
  std::string reason;    // the failure kept
};

void PrintTo(const NoVerdictCase& c, std::ostream* os) { *os << c.name; }

class NoVerdictTest : public FlowTest, public ::testing::WithParamInterface<NoVerdictCase> {};

// Without a refusal from the identity server the stored token is kept, the
// attempt counts as failed (automatic mode waits and tries again, otherwise
// the flow ends), and no login window opens.
TEST_P(NoVerdictTest, RefreshWithoutAVerdictKeepsTheTokenAndOpensNoWindow) {
  const NoVerdictCase& c = GetParam();
  ASSERT_TRUE(RefreshTokenStore::store("stored-refresh"));
  std::optional<ScriptedHttpServer> identity;
  if (c.token_reply) {
    identity.emplace(*c.token_reply);
    env_.set("OLV_KEYCLOAK", identity->url() + "/realms/employees");
  }
  set_auto_connect(c.auto_connect);
  serve_tickets(ticket_reply());
  sign_in_gives(TokenSet{"access-1", std::nullopt});
  // Should an attempt get that far, the helper refuses the tunnel at once.
  const TempDir no_tunnel_program;
  start_helper(no_tunnel_program.path().string());
  on_sleep([this](int, int) { request_stop(); });

  run_flow(c.interactive);
  const auto attempt = concat({working(), statuses({"● 刷新登录…"})});
  // The wait that a stop ends shows the plain end; without one the failure stays.
  EXPECT_EQ(tray_.entries(), c.auto_connect ? concat({attempt, waiting(2, 1), ended()})
                                            : concat({attempt, failed(c.reason)}));
  const auto failure = tray_.failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure_reason_text(failure->reason), c.reason);
  EXPECT_THAT(failure->detail, StartsWith(c.err_line.substr(std::string("[corvex] ").size())));
  const auto err = output_.err_lines();
  ASSERT_EQ(err.size(), 1u) << ::testing::PrintToString(err);
  EXPECT_THAT(err[0], StartsWith(c.err_line));
  EXPECT_EQ(stored_token(), "stored-refresh");
  EXPECT_EQ(sign_in_calls(), 0);
  EXPECT_THAT(bridge_->requests(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Flows, NoVerdictTest,
    ::testing::Values(
        NoVerdictCase{
            "ServerErrorInAutomaticMode", http_reply(503, R"({"error":"temporarily_unavailable"})"),
            true, false,
            "[corvex] refresh 失败: refresh 503 Service Unavailable: temporarily_unavailable(响应体 35 字节)",
            "登录服务出错"},
        NoVerdictCase{"ServerErrorFromTheMenu",
                      http_reply(502, "<html>Bad Gateway</html>", "text/html"), true, true,
                      "[corvex] refresh 失败: refresh 502 Bad Gateway(响应体 24 字节)",
                      "登录服务出错"},
        NoVerdictCase{"NoAnswerFromTheMenuWithoutAutomaticMode", std::nullopt, false, true,
                      "[corvex] refresh 失败: ", "无法连接登录服务"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Keeping the refresh token; a failed ticket -----------------------------

struct KeepCase {
  const char* name;
  bool auto_connect;
  bool with_refresh_token;
  std::vector<std::string> out_lines;
  std::optional<std::string> warning;  // on standard error before the ticket's failure
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class KeepTokenTest : public FlowTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepTokenTest, OnlyAutomaticModeStoresTheRefreshTokenAndTheTicketFailureIsReported) {
  const KeepCase& c = GetParam();
  start_provider();
  TokenSet tokens = demo_tokens();
  if (!c.with_refresh_token) tokens.refresh_token.reset();
  sign_in_gives(tokens);
  set_auto_connect(c.auto_connect);
  serve_tickets(http_reply(500, "bridge down", "text/plain"));
  // In automatic mode the failure leads to a wait; the user stops it.
  on_sleep([this](int, int) { request_stop(); });

  run_flow(true);
  const auto attempt = concat({working(), statuses({"● 登录中…", "● 领票中…", "● 领票失败"})});
  EXPECT_EQ(tray_.entries(), c.auto_connect ? concat({attempt, waiting(2, 1), ended()})
                                            : concat({attempt, failed("领票被拒绝")}));
  EXPECT_EQ(tray_.failure(),
            (ConnectFailure{FailureReason::kTicketRefused,
                            "领票失败: 领票失败 500 Internal Server Error(响应体 11 字节)"}));

  std::vector<std::string> err;
  if (c.warning) err.push_back(*c.warning);
  err.push_back("[corvex] 领票失败: 领票失败 500 Internal Server Error(响应体 11 字节)");
  EXPECT_EQ(output_.err_lines(), err);
  EXPECT_EQ(output_.out_lines(), c.out_lines);
  const auto stored = stored_token();
  if (c.auto_connect && c.with_refresh_token) {
    EXPECT_EQ(stored, tokens.refresh_token);
  } else {
    EXPECT_FALSE(stored);
  }
  ASSERT_EQ(bridge_->requests().size(), 1u);
  EXPECT_EQ(bearer_of(bridge_->requests()[0]), "Bearer " + tokens.access_token);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, KeepTokenTest,
    ::testing::Values(KeepCase{"ManualModeStoresNothing", false, true, {}, std::nullopt},
                      KeepCase{"AutomaticModeStoresIt",
                               true,
                               true,
                               {"[corvex] refresh token 已存入钥匙串"},
                               std::nullopt},
                      KeepCase{"AutomaticModeWarnsWithoutOne",
                               true,
                               false,
                               {},
                               "[corvex] 警告:登录响应无 refresh_token(检查 offline_access 范围)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The tunnel start fails -------------------------------------------------

struct RefusalCase {
  const char* name;
  bool helper_has_tunnel_program;
  std::string ticket;
  std::string reply;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class HelperRefusalTest : public FlowTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HelperRefusalTest, RefusalIsLoggedWithTheHelpersLineAndTheAttemptFails) {
  const RefusalCase& c = GetParam();
  const TempDir empty;
  start_helper(c.helper_has_tunnel_program ? std::nullopt
                                           : std::optional<std::string>(empty.path().string()));
  serve_tickets(ticket_reply(c.ticket));
  sign_in_gives(TokenSet{"access-1", std::nullopt});

  run_flow(true);
  EXPECT_EQ(tray_.entries(), concat({working(),
                                     statuses({"● 登录中…", "● 领票中…"}),
                                     {status(kConnecting)},
                                     failed("corvex-helper 拒绝启动隧道")}));
  EXPECT_EQ(tray_.failure(),
            (ConnectFailure{FailureReason::kHelperRefused, "助手拒绝: " + c.reply}));
  EXPECT_EQ(output_.err_lines(), std::vector<std::string>{"[corvex] 助手拒绝: " + c.reply});
  EXPECT_EQ(output_.out_lines(), kNoLines);
  EXPECT_THAT(stand_in_.runs(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Flows, HelperRefusalTest,
    ::testing::Values(
        RefusalCase{"NoTunnelProgram", false, "T-1",
                    R"json({"error":"spawn: No such file or directory (os error 2)"})json"},
        RefusalCase{"TicketWithLineFeed", true, "T-1\nusername = mallory",
                    R"json({"error":"write conf failed"})json"}),
    [](const auto& info) { return std::string(info.param.name); });

// On a managed machine the helper holds root to the organisation's gateway:
// a client pointed elsewhere by OLV_VPN (which wins over /etc/corvex on the
// client's side) gets the refusal, the tray says so, and automatic mode does
// not retry what cannot succeed until the configuration changes.
TEST_F(FlowTest, GatewayTheOrganisationDoesNotAllowIsRefusedAndSaid) {
  write_file("/etc/corvex/corvex.conf", "[endpoints]\ngateway = vpn.organisation.example:2382\n");
  set_auto_connect(true);
  start_helper(std::nullopt);
  serve_tickets(ticket_reply());
  sign_in_gives(TokenSet{"access-1", std::nullopt});

  run_flow(true);
  EXPECT_EQ(tray_.entries(), concat({working(),
                                     statuses({"● 登录中…", "● 领票中…"}),
                                     {status(kConnecting)},
                                     {status("● 网关不在组织允许之列"), actions(true, false, false),
                                      icon(TrayIconKind::kDisconnected)}}));
  EXPECT_EQ(
      output_.err_lines(),
      (std::vector<std::string>{"[corvex] 警告:登录响应无 refresh_token(检查 offline_access 范围)",
                                "[corvex] 助手拒绝: {\"error\":\"gateway not allowed\"}"}));
  EXPECT_THAT(stand_in_.runs(), IsEmpty());
}

TEST_F(FlowTest, StaleSocketFailsAfterTheTicketAndADisconnectIsNotTakenForDone) {
  plant_helper_socket(false);
  serve_tickets(ticket_reply());
  sign_in_gives(TokenSet{"access-1", std::nullopt});
  // A tunnel program that some earlier run left behind.
  const TempDir dir;
  write_file(dir / "left.conf", "host = left.test\n");
  ChildProcess left({"openfortivpn", "-c", (dir / "left.conf").string(), "--realm", "radius"},
                    dir / "out", dir / "err");
  wait_until([&] { return stand_in_.runs().size() == 1; }, "the left-over tunnel program");

  run_flow(true);
  const auto attempt = concat({working(),
                               statuses({"● 登录中…", "● 领票中…"}),
                               {status(kConnecting)},
                               failed("无法连接 corvex-helper")});
  EXPECT_EQ(tray_.entries(), attempt);
  EXPECT_EQ(output_.err_lines(),
            std::vector<std::string>{"[corvex] 连助手失败: Connection refused (os error 111)"});
  EXPECT_THAT(pkexec_.runs(), IsEmpty()) << "an installed helper is never bypassed";

  // The helper cannot say that it stopped anything, and the program this
  // client did not start is not its to stop.
  disconnect();
  ASSERT_TRUE(tray_.wait_for(status("● 断开失败")));
  EXPECT_EQ(tray_.entries(), concat({attempt, statuses({"● 断开中…", "● 断开失败"})}));
  EXPECT_EQ(output_.err_lines(),
            (std::vector<std::string>{
                "[corvex] 连助手失败: Connection refused (os error 111)",
                "[corvex] 断开失败: 连助手失败: Connection refused (os error 111)",
            }));
  EXPECT_THAT(pkexec_.runs(), IsEmpty()) << "no tunnel of this client's own ran: no authentication";
  EXPECT_THROW(left.wait(std::chrono::seconds(1)), std::runtime_error)
      << "the left-over program was stopped";
}

// A helper that takes the request and never answers (stuck, or not really
// the helper) cannot confirm the stop: after the request's time limit the
// status says so, and so does the log.
TEST_F(FlowTest, DisconnectThatTheHelperDoesNotConfirmIsReportedAsFailed) {
  const UniqueFd silent = plant_helper_socket(true);
  disconnect();
  ASSERT_TRUE(tray_.wait_for(status("● 断开失败")));
  EXPECT_EQ(tray_.entries(), statuses({"● 断开中…", "● 断开失败"}));
  EXPECT_EQ(output_.err_lines(), std::vector<std::string>{"[corvex] 断开失败: 助手 5 秒内未答复"});
}

TEST_F(FlowTest, HelperThatNeverAnswersTheStatusQueryCountsAsNoTunnel) {
  const UniqueFd silent = plant_helper_socket(true);
  run_flow(false);
  EXPECT_EQ(tray_.entries(), concat({working(), statuses({"● 需重新登录"}), failed("需重新登录")}));
}

// ---- What the tunnel says ----------------------------------------------------

struct LinesCase {
  const char* name;
  std::string plan;
  std::vector<std::string> echoed;
  int connected;  // how often the connected look is posted
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class TunnelLinesTest : public FlowTest, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(TunnelLinesTest, EveryLineIsEchoedAndEveryTunnelIsUpLineMarksTheTunnelConnected) {
  const LinesCase& c = GetParam();
  stand_in_.set_plan(kGatewayHost, c.plan);
  start_helper();
  serve_tickets(ticket_reply());
  sign_in_gives(TokenSet{"access-1", std::nullopt});

  auto flow = start_flow(true);
  if (c.connected > 0) {
    ASSERT_TRUE(tray_.wait_connected(c.connected));
    // Quit: the stop request reaches the helper before shutdown returns.
    tray_.on_ui([this] { connection().shutdown(); });
  }
  ASSERT_TRUE(flow->finish());

  std::vector<std::string> expected =
      concat({working(), statuses({"● 登录中…", "● 领票中…"}), {status(kConnecting)}});
  for (int i = 0; i < c.connected; ++i) expected = concat({expected, connected(kUser)});
  // A tunnel that never came up failed, for the reason its program gave.
  EXPECT_EQ(tray_.entries(),
            concat({expected, c.connected > 0 ? ended() : failed("网关拒绝登录")}));
  EXPECT_EQ(output_.out_lines(), c.echoed);
  EXPECT_EQ(output_.err_lines(), kNoLines);
  ASSERT_EQ(stand_in_.runs().size(), 1u);
  EXPECT_EQ(stand_in_.runs()[0].got_sigterm, c.connected > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, TunnelLinesTest,
    ::testing::Values(
        // Only openfortivpn's whole line counts, not one that holds its words.
        LinesCase{
            "TwoTunnelIsUpLinesAndOneThatOnlyHoldsTheWords",
            "out INFO:   Tunnel is up and running.\nout WARN:   Tunnel is up, routes pending\n"
            "out INFO:   Tunnel is up and running.\nout \nwait-term\n"
            "out INFO:   Cancelling threads...\n",
            {"[openfortivpn] INFO:   Tunnel is up and running.",
             "[openfortivpn] WARN:   Tunnel is up, routes pending",
             "[openfortivpn] INFO:   Tunnel is up and running.", "[openfortivpn] ",
             "[openfortivpn] INFO:   Cancelling threads..."},
            2},
        LinesCase{
            "EndsBeforeTheTunnelIsUp",
            "out INFO:   Connected to gateway.\nout ERROR:  Could not authenticate to gateway.\nexit 1\n",
            {"[openfortivpn] INFO:   Connected to gateway.",
             "[openfortivpn] ERROR:  Could not authenticate to gateway."},
            0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A tunnel that never comes up, with the real openfortivpn ----------------

// The helper runs Debian's openfortivpn; what it says before it gives up
// becomes the failure the tray keeps.
enum class Gateway { kNobodyListens, kOtherCertificate };

struct TunnelFailureCase {
  const char* name;
  Gateway gateway;
  std::string reason;
  std::string detail;  // its start
};

void PrintTo(const TunnelFailureCase& c, std::ostream* os) { *os << c.name; }

class TunnelFailureTest : public FlowTest,
                          public ::testing::WithParamInterface<TunnelFailureCase> {};

TEST_P(TunnelFailureTest, TheProgramsReasonIsKeptInWords) {
  const TunnelFailureCase& c = GetParam();
  std::optional<TlsGateway> gateway;
  if (c.gateway == Gateway::kOtherCertificate) {
    gateway.emplace();
    env_.set("OLV_VPN", std::string(kGatewayName) + ":" + gateway->port());
  } else {
    // Port 9 (discard) has no listener here.
    env_.set("OLV_VPN", "127.0.0.1:9");
  }
  start_helper(kSystemPath);
  serve_tickets(ticket_reply());
  sign_in_gives(TokenSet{"access-1", std::nullopt});

  run_flow(true);
  EXPECT_EQ(tray_.entries(), concat({working(),
                                     statuses({"● 登录中…", "● 领票中…"}),
                                     {status(kConnecting)},
                                     failed(c.reason)}));
  const auto failure = tray_.failure();
  ASSERT_TRUE(failure);
  EXPECT_THAT(failure->detail, StartsWith(c.detail));
  if (gateway) {
    EXPECT_EQ(failure->detail, c.detail + gateway->digest());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flows, TunnelFailureTest,
    ::testing::Values(TunnelFailureCase{"NobodyListens", Gateway::kNobodyListens, "网关不可达",
                                        "ERROR:  connect: "},
                      TunnelFailureCase{"AnotherCertificate", Gateway::kOtherCertificate,
                                        "网关证书不符", "网关证书与固定指纹不符: "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Waits between attempts ---------------------------------------------------

// Automatic mode with a stored refresh token and a bridge that always fails:
// every attempt refreshes (rotating the stored token), fails at the ticket
// and waits.
class RetryTest : public FlowTest {
 protected:
  void SetUp() override {
    start_provider();
    ASSERT_TRUE(RefreshTokenStore::store(*demo_tokens().refresh_token));
    set_auto_connect(true);
    serve_tickets(http_reply(503, "later", "text/plain"));
  }

  static std::vector<std::string> failed_attempt() {
    return statuses({"● 刷新登录…", "● 领票中…", "● 领票失败"});
  }
};

TEST_F(RetryTest, DisconnectDuringTheThirtySecondWaitEndsTheFlowAtTheNextStep) {
  on_sleep([this](int wait, int step) {
    if (wait == 5 && step == 3) disconnect();
  });
  run_flow(false);

  EXPECT_EQ(wait_steps(), (std::vector<int>{2, 5, 10, 20, 3}));
  std::vector<std::string> expected = working();
  for (unsigned seconds : {2, 5, 10, 20})
    expected = concat({expected, failed_attempt(), waiting(seconds), working()});
  expected = concat({expected, failed_attempt(), waiting(30, 3)});
  EXPECT_EQ(tray_.entries(), concat({expected, statuses({"● 断开中…"}), ended()}));
  EXPECT_FALSE(tray_.failure()) << "a chosen disconnect ends what the failure said";
  EXPECT_EQ(bridge_->requests().size(), 5u);
  std::vector<std::string> out;
  for (int attempt = 0; attempt < 5; ++attempt)
    out = concat({out, {kStoredSignIn, "[corvex] refresh token 已存入钥匙串"}});
  EXPECT_EQ(output_.out_lines(), out);
}

TEST_F(RetryTest, SwitchingAutomaticModeOffDuringAWaitEndsTheFlowAfterTheNextAttempt) {
  on_sleep([this](int wait, int step) {
    if (wait == 1 && step == 1) set_auto_connect(false);
  });
  run_flow(false);

  EXPECT_EQ(wait_steps(), std::vector<int>{2}) << "the wait is not shortened";
  EXPECT_EQ(tray_.entries(), concat({working(), failed_attempt(), waiting(2), working(),
                                     failed_attempt(), failed("领票被拒绝")}));
  EXPECT_EQ(bridge_->requests().size(), 2u);
  EXPECT_EQ(output_.out_lines(),
            (std::vector<std::string>{kStoredSignIn, "[corvex] refresh token 已存入钥匙串",
                                      kStoredSignIn}))
      << "with automatic mode off the second refresh token is not kept";
}

// "连接" during a wait is offered, and takes effect at once: the wait ends
// at its next step and the attempt follows; the user's stop then ends the
// next wait.
TEST_F(RetryTest, ConnectDuringAWaitStartsTheNextAttemptAtOnce) {
  on_sleep([this](int wait, int step) {
    if (step != 1) return;
    // The menu's "连接" while a flow runs: a second flow that hands the
    // choice to the running one and ends.
    if (wait == 1) connection().run_flow(true);
    if (wait == 2) request_stop();
  });
  run_flow(false);

  EXPECT_EQ(wait_steps(), (std::vector<int>{1, 1})) << "the two-second wait ended after a second";
  EXPECT_EQ(tray_.entries(), concat({working(), failed_attempt(), waiting(2, 1), working(),
                                     failed_attempt(), waiting(5, 1), ended()}));
  EXPECT_EQ(bridge_->requests().size(), 2u);
}

// ---- One flow at a time -------------------------------------------------------

TEST_F(FlowTest, SecondFlowWhileOneRunsLeavesNoTrace) {
  start_helper();
  serve_tickets(ticket_reply());
  sign_in_gives(TokenSet{"access-1", std::nullopt});
  auto flow = start_flow(true);
  ASSERT_TRUE(tray_.wait_connected());
  const auto before = tray_.entries();

  run_flow(true);
  EXPECT_EQ(tray_.entries(), before);
  EXPECT_TRUE(tray_.state().flags->flow_active());
  EXPECT_EQ(sign_in_calls(), 1);
  EXPECT_EQ(bridge_->requests().size(), 1u);

  disconnect();
  ASSERT_TRUE(flow->finish());
  EXPECT_EQ(tray_.entries(), concat({before, statuses({"● 断开中…"}), ended()}));
}

// The first tunnel program ends at once on the stop, or takes its time (as
// openfortivpn does while it takes down routes): either way reconnect waits
// for the old flow and then connects anew.
class ReconnectTest : public FlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReconnectTest,
       ReconnectStopsTheTunnelWaitsForTheOldFlowAndConnectsAgainThroughTheLoginWindow) {
  const bool slow_to_end = GetParam();
  if (slow_to_end) {
    stand_in_.set_plan(kGatewayHost,
                       "out INFO:   Tunnel is up and running.\nwait-term\npause 3000\nexit 0\n");
  }
  start_helper();
  serve_tickets(ticket_reply());
  sign_in_gives(TokenSet{"access-1", std::nullopt});
  auto flow = start_flow(true);
  ASSERT_TRUE(tray_.wait_connected());

  tray_.on_ui([this] { connection().reconnect(); });
  ASSERT_TRUE(tray_.wait_connected(2));
  ASSERT_TRUE(flow->finish());
  disconnect();
  ASSERT_TRUE(tray_.wait_for(icon(TrayIconKind::kDisconnected), 2));

  const auto session = concat(
      {working(), statuses({"● 登录中…", "● 领票中…"}), {status(kConnecting)}, connected(kUser)});
  EXPECT_EQ(tray_.entries(), concat({session, ended(), session, statuses({"● 断开中…"}), ended()}));
  EXPECT_EQ(sign_in_calls(), 2) << "reconnect's flow may open the login window";
  const auto runs = stand_in_.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].got_sigterm && runs[1].got_sigterm);
  EXPECT_EQ(output_.err_lines(), kNoLines);
}

INSTANTIATE_TEST_SUITE_P(Flows, ReconnectTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "OldTunnelSlowToEnd" : "OldTunnelEndsAtOnce");
});

// An old flow that does not end within the bound: reconnect says so rather
// than start a flow that would be dropped.
TEST_F(FlowTest, ReconnectWhoseOldFlowDoesNotEndInTimeSaysSo) {
  stand_in_.set_plan(kGatewayHost,
                     "out INFO:   Tunnel is up and running.\nwait-term\npause 3000\nexit 0\n");
  start_helper();
  serve_tickets(ticket_reply());
  sign_in_gives(TokenSet{"access-1", std::nullopt});
  limit_old_flow_wait(std::chrono::milliseconds(500));
  auto flow = start_flow(true);
  ASSERT_TRUE(tray_.wait_connected());

  tray_.on_ui([this] { connection().reconnect(); });
  ASSERT_TRUE(tray_.wait_for(status("● 重连失败")));
  ASSERT_TRUE(flow->finish());

  const auto session = concat(
      {working(), statuses({"● 登录中…", "● 领票中…"}), {status(kConnecting)}, connected(kUser)});
  EXPECT_EQ(tray_.entries(), concat({session, statuses({"● 重连失败"}), ended()}));
  EXPECT_EQ(output_.err_lines(),
            std::vector<std::string>{"[corvex] 重连失败: 原连接 1 秒内未结束"});
  EXPECT_EQ(sign_in_calls(), 1);
  EXPECT_EQ(stand_in_.runs().size(), 1u);
  EXPECT_FALSE(tray_.state().flags->flow_active());
}

// ---- Without a helper ---------------------------------------------------------

TEST_F(FlowTest, DirectTunnelRunsUntilDisconnectRunsTheStopCommand) {
  serve_tickets(ticket_reply("T-9"));
  sign_in_gives(TokenSet{"access-1", std::nullopt});

  auto flow = start_flow(true);
  ASSERT_TRUE(tray_.wait_connected());
  disconnect();
  ASSERT_TRUE(flow->finish());

  EXPECT_EQ(tray_.entries(), concat({working(),
                                     statuses({"● 登录中…", "● 领票中…"}),
                                     {status(kConnecting)},
                                     connected(kUser),
                                     statuses({"● 断开中…"}),
                                     ended()}));
  const std::string conf =
      (dirs_.runtime() / ("corvex-" + std::to_string(::getpid()) + ".conf")).string();
  EXPECT_EQ(pkexec_.runs(),
            (std::vector<std::vector<std::string>>{
                {"/usr/bin/env", "SSL_CERT_FILE=/dev/null", "SSL_CERT_DIR=/dev/null",
                 "openfortivpn", "-c", conf, "--realm", "radius"},
                {"/usr/bin/pkill", "-TERM", "-f", DirectTunnel::stop_pattern(conf)},
            }));
  ASSERT_EQ(stand_in_.runs().size(), 1u);
  EXPECT_TRUE(stand_in_.runs()[0].got_sigterm);
  EXPECT_THAT(stand_in_.runs()[0].conf, ::testing::HasSubstr("password = T-9\n"));
  EXPECT_FALSE(std::filesystem::exists(conf));
}

// A dismissed or failed authentication is the user's answer: automatic mode
// does not answer it with a new sign-in and a new dialog.
TEST_F(FlowTest, DirectTunnelWhoseAuthenticationIsRefusedEndsTheFlow) {
  set_auto_connect(true);
  serve_tickets(ticket_reply());
  sign_in_gives(TokenSet{"access-1", "refresh-1"});
  pkexec_.refuse_with(126);

  run_flow(true);
  EXPECT_EQ(tray_.entries(), concat({working(),
                                     statuses({"● 登录中…", "● 领票中…"}),
                                     {status(kConnecting)},
                                     failed("未获管理员授权")}));
  EXPECT_EQ(output_.err_lines(),
            std::vector<std::string>{"[corvex] 管理员授权未通过(pkexec 退出码 126),隧道未启动"});
  EXPECT_EQ(pkexec_.runs().size(), 1u);
  EXPECT_EQ(bridge_->requests().size(), 1u);
  EXPECT_EQ(wait_steps(), std::vector<int>{});
}

// Without a helper and without a tunnel of its own, stopping has nothing to
// do and must not ask for a password.
TEST_F(FlowTest, StopsWithoutAnyTunnelAskForNoAuthentication) {
  disconnect();
  tray_.on_ui([this] { connection().shutdown(); });
  tray_.on_ui([this] { connection().reconnect(); });
  // Reconnect's flow runs without a helper, up to the login window.
  ASSERT_TRUE(tray_.wait_for(status("● 连接失败:登录失败")));
  EXPECT_THAT(pkexec_.runs(), IsEmpty());
  EXPECT_EQ(output_.err_lines(),
            std::vector<std::string>{"[corvex] 登录失败: no sign-in scripted"});
}

// ---- A stop while the flow signs in or fetches the ticket --------------------

enum class Step { kSignInWindow, kTicketRequest, kRefreshRequest };

struct StopCase {
  const char* name;
  Step step;                          // it never ends by itself here
  std::vector<std::string> statuses;  // the flow's, up to the step
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopDuringTest : public FlowTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringTest, DisconnectCancelsTheStepAndNothingFollows) {
  const StopCase& c = GetParam();
  start_helper();
  // A server that takes requests and never answers.
  ScriptedHttpServer silent(std::nullopt);
  std::string stopped_at = status(c.statuses.back());
  switch (c.step) {
    case Step::kSignInWindow:
      use_real_sign_in();  // its window stays open: nobody signs in
      serve_tickets(ticket_reply());
      stopped_at = "window login opened";
      break;
    case Step::kTicketRequest:
      sign_in_gives(TokenSet{"access-1", std::nullopt});
      env_.set("OLV_BRIDGE", silent.url());
      break;
    case Step::kRefreshRequest:
      ASSERT_TRUE(RefreshTokenStore::store("stored-refresh"));
      serve_tickets(ticket_reply());
      env_.set("OLV_KEYCLOAK", silent.url() + "/realms/employees");
      break;
  }
  auto flow = start_flow(true);
  ASSERT_TRUE(tray_.wait_for(stopped_at));
  disconnect();
  ASSERT_TRUE(flow->finish());

  std::vector<std::string> expected = working();
  for (const auto& text : c.statuses) expected.push_back(status(text));
  if (c.step == Step::kSignInWindow) {
    expected =
        concat({expected, {"window login opened", status("● 断开中…"), "window login closed"}});
  } else {
    expected.push_back(status("● 断开中…"));
  }
  EXPECT_EQ(tray_.entries(), concat({expected, ended()}));
  EXPECT_THAT(stand_in_.runs(), IsEmpty()) << "no tunnel after the stop";
  if (bridge_) {
    EXPECT_THAT(bridge_->requests(), IsEmpty()) << "no ticket after the stop";
  }
  EXPECT_EQ(output_.err_lines(), kNoLines);
  // Only the way the attempt signed in, up to the stop.
  const std::vector<std::string> sign_in_path[] = {
      {"[corvex] 登录方式: 登录窗口"}, kNoLines, {kStoredSignIn}};
  EXPECT_EQ(output_.out_lines(), sign_in_path[static_cast<int>(c.step)]);
  EXPECT_FALSE(tray_.state().flags->flow_active());
  if (c.step == Step::kRefreshRequest) {
    EXPECT_EQ(stored_token(), std::optional<std::string>("stored-refresh"))
        << "a refresh that was cancelled was not refused";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flows, StopDuringTest,
    ::testing::Values(StopCase{"SignInWindow", Step::kSignInWindow, {"● 登录中…"}},
                      StopCase{"TicketRequest", Step::kTicketRequest, {"● 登录中…", "● 领票中…"}},
                      StopCase{"RefreshRequest", Step::kRefreshRequest, {"● 刷新登录…"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Secrets stay out of the log ---------------------------------------------

// Answers cut off in the middle of a token or a ticket (a dropped connection,
// a proxy's limit) are reported without any piece of them.
TEST_F(FlowTest, CutOffAnswersLeaveNoSecretInTheLog) {
  const std::string access = "AccZq7Xw3Kp9Vb2Lm5Tr8";
  const std::string refresh = "RefHy4Nc6Jd1Fs0Gq3Wp7";
  const std::string ticket = "TikTk2Vx9Bm4Qz8Rn5Lc1";
  ASSERT_TRUE(RefreshTokenStore::store("stored-refresh"));
  const std::string tokens =
      R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"("})";
  ScriptedHttpServer token_endpoint(http_reply(200, tokens.substr(0, tokens.size() - 15)));
  env_.set("OLV_KEYCLOAK", token_endpoint.url() + "/realms/employees");
  const std::string answer = R"({"username":"alice","ticket":")" + ticket + R"("})";
  serve_tickets(http_reply(200, answer.substr(0, answer.size() - 8)));
  sign_in_gives(TokenSet{"access-1", std::nullopt});

  // A cut-off answer is no verdict on the stored token: it stays, and the
  // attempt fails without a login window. Without it, the sign-in goes on
  // to the cut-off ticket.
  run_flow(true);
  EXPECT_EQ(stored_token(), "stored-refresh");
  RefreshTokenStore::erase();
  run_flow(true);
  EXPECT_EQ(tray_.entries(), concat({working(), statuses({"● 刷新登录…"}), failed("登录服务出错"),
                                     working(), statuses({"● 登录中…", "● 领票中…", "● 领票失败"}),
                                     failed("领票服务答复无效")}));
  EXPECT_EQ(sign_in_calls(), 1);
  const auto err = output_.err_lines();
  ASSERT_EQ(err.size(), 2u);
  EXPECT_THAT(err[0], StartsWith("[corvex] refresh 失败: 无法解码响应体: "));
  EXPECT_THAT(err[1], StartsWith("[corvex] 领票失败: 无法解码响应体: "));
  std::vector<std::string> lines = output_.out_lines();
  lines.insert(lines.end(), err.begin(), err.end());
  for (const auto& line : lines) {
    for (const auto& secret : {access, refresh, ticket}) {
      for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
        EXPECT_EQ(line.find(secret.substr(at, 4)), std::string::npos) << line;
      }
    }
  }
}

// ---- Quitting ------------------------------------------------------------------

// A helper whose queue is full (it takes no connection at all) or that never
// answers: quitting waits for it only so long, then says so and goes on.
TEST_F(FlowTest, QuitDoesNotHangOnAHelperThatDoesNotAnswer) {
  for (const bool accepts : {true, false}) {
    SCOPED_TRACE(accepts ? "accepts, never answers" : "accepts nothing");
    std::filesystem::remove(protocol::kSocketPath);
    UniqueFd listener = plant_helper_socket(true, accepts ? 8 : 0);
    std::optional<UniqueFd> queued;
    if (!accepts) queued.emplace(connect_unix());  // fills the queue of one
    const auto before = output_.err_lines().size();
    // on_ui gives up after the fixture's wait limit.
    EXPECT_NO_THROW(tray_.on_ui([this] { connection().shutdown(); }));
    const auto err = output_.err_lines();
    ASSERT_EQ(err.size(), before + 1);
    EXPECT_THAT(err.back(), StartsWith("[corvex] 退出时断开失败: "));
    EXPECT_THAT(err.back(), ::testing::EndsWith(",照常退出"));
  }
}

}  // namespace
}  // namespace corvex::test
