#include "client/tunnel/conn.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "client/common/detached.h"
#include "client/common/log.h"
#include "client/shell/notifier.h"
#include "client/shell/settings.h"
#include "client/shell/tray.h"
#include "client/signin/keychain.h"
#include "client/signin/oauth.h"
#include "client/tunnel/direct_tunnel.h"
#include "client/tunnel/gateway_route.h"
#include "client/tunnel/helper_client.h"
#include "client/tunnel/system_events.h"
#include "client/tunnel/ticket_client.h"
#include "client/tunnel/tunnel_session.h"
#include "protocol/messages.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;

// How one attempt ended: the two outcomes the policy judges, and the ways
// out that end the flow at once.
enum class AttemptEnd {
  TunnelEnded,
  Failed,
  Adopted,        // a tunnel was running already; the flow watches it
  NoToken,        // no access token could be obtained
  Stopped,        // the user asked to stop before a tunnel was started
  NotAuthorized,  // the direct tunnel's authentication was dismissed or failed
  Paused,         // the machine was going to sleep before the tunnel was started
  NotAllowed,     // the helper holds to the organisation's gateway, and this one is not it
};

// What the tray reads once a flow has ended after an attempt that ended so.
const char* final_status(AttemptEnd last) {
  // Trying again cannot help until the configuration is mended: say why the
  // flow stopped instead of a plain "disconnected".
  return last == AttemptEnd::NotAllowed ? "● 网关不在组织允许之列" : "● 已断开";
}

// One attempt's end, with the tunnel session it ran, if it got that far.
struct Attempt {
  AttemptEnd end;
  std::shared_ptr<TunnelSession> session;
};

// What a flow remembers across its attempts for the notices it gives.
struct Notices {
  std::atomic<bool> drop_told{false};  // a drop was told, with a reconnect; the tunnel is not back yet
  bool certificate_told = false;       // the flow's thread only
};

constexpr char kBackgroundFailure[] = "后台任务失败: ";

void show_working(const ShellHandle& shell) {
  TrayController::set_actions(shell, false, true, false);
  TrayController::set_icon(shell, TrayIconKind::Working);
}

void show_connected(const ShellHandle& shell, const std::string& status) {
  TrayController::set_status(shell, status);
  TrayController::set_actions(shell, false, true, true);
  TrayController::set_icon(shell, TrayIconKind::Connected);
}

// A stop that was not confirmed is said in the status line and the log; the
// flow's own look stays, since whatever runs may run on.
void report_stop(const ShellHandle& shell, const Status& stopped) {
  if (stopped) return;
  log_error("断开失败: " + stopped.error());
  TrayController::set_status(shell, "● 断开失败");
}

// The attempt's tokens, from the stored refresh token or the login window,
// or how the attempt ends without them (with the status and log lines
// said): Stopped when a stop was asked for meanwhile, NoToken when there
// are none, Failed when the identity server gave no verdict on the stored
// token.
std::variant<TokenSet, AttemptEnd> obtain_tokens(const ShellHandle& shell, const EndpointConfig& config,
                                                 bool interactive, bool auto_connect, const ConnectionParts& parts,
                                                 const CancelToken& stop) {
  if (const auto stored = RefreshTokenStore::load()) {
    TrayController::set_status(shell, "● 刷新登录…");
    auto refreshed = TokenClient::refresh(config, *stored, TokenClient::kTimeout, &stop);
    if (stop.cancelled()) return AttemptEnd::Stopped;  // the token was not refused: keep it
    if (refreshed) return std::move(*refreshed);
    log_error("refresh 失败: " + refreshed.error());
    if (!refreshed.failure().token_refused) {
      // No answer (no network, a name that does not resolve yet) or a
      // server error says nothing about the token: it stays, the attempt
      // counts as failed, and no login window opens, since the window could
      // not reach the server either.
      return AttemptEnd::Failed;
    }
    // A refused refresh token stays refused: forget it before the window
    // opens, so that automatic mode waits for the next manual sign-in.
    RefreshTokenStore::erase();
  }
  if (!interactive) {
    TrayController::set_status(shell, "● 需重新登录");
    if (auto_connect) Notifier::sign_in_needed();
    return AttemptEnd::NoToken;
  }
  TrayController::set_status(shell, "● 登录中…");
  auto signed_in = parts.sign_in(shell, config, stop);
  if (stop.cancelled()) return AttemptEnd::Stopped;
  if (!signed_in) {
    log_error("登录失败: " + signed_in.error());
    TrayController::set_status(shell, "● 登录失败");
    return AttemptEnd::NoToken;
  }
  return std::move(*signed_in);
}

// Automatic mode keeps the newest refresh token; the keychain's answer is
// logged and the attempt goes on either way.
void keep_refresh_token(const TokenSet& tokens) {
  if (!tokens.refresh_token) {
    log_error("警告:登录响应无 refresh_token(检查 offline_access 范围)");
    return;
  }
  if (const Status stored = RefreshTokenStore::store(*tokens.refresh_token)) {
    log_info("refresh token 已存入钥匙串");
  } else {
    log_error("存 refresh 失败(钥匙串): " + stored.error());
  }
}

AttemptEnd run_helper_session(const HelperClient& helper, const EndpointConfig& config, const VpnTicket& ticket,
                              TunnelSession& session) {
  const SessionOutcome outcome = helper.run_session(tunnel_credentials(config, ticket), [&](std::string_view line) { session.on_line(line); });
  switch (outcome.kind) {
    case SessionOutcome::Kind::ConnectFailed:
    case SessionOutcome::Kind::SendFailed:
      log_error(outcome.text);
      return AttemptEnd::Failed;
    case SessionOutcome::Kind::Refused:
      log_error("助手拒绝: " + outcome.text);
      if (outcome.text + "\n" == protocol::reply::kGatewayNotAllowed) return AttemptEnd::NotAllowed;
      return AttemptEnd::Failed;
    case SessionOutcome::Kind::Ended:
      break;
  }
  return AttemptEnd::TunnelEnded;
}

AttemptEnd run_direct_tunnel(const ShellHandle& shell, const EndpointConfig& config, const VpnTicket& ticket) {
  switch (DirectTunnel::run(shell, config, ticket)) {
    case DirectTunnel::End::TunnelEnded:
      return AttemptEnd::TunnelEnded;
    case DirectTunnel::End::NotAuthorized:
      return AttemptEnd::NotAuthorized;
    case DirectTunnel::End::Failed:
      break;
  }
  return AttemptEnd::Failed;
}

// The tunnel's run, registered with the system events for its whole life
// (so that sleep finds it to stop, and the direct tunnel's lines find it);
// Paused, with nothing started, once the machine is going to sleep.
AttemptEnd run_tunnel(const ShellHandle& shell, SystemEvents& system, const EndpointConfig& config,
                      const VpnTicket& ticket, const std::shared_ptr<TunnelSession>& session) {
  if (!system.begin_session(session)) return AttemptEnd::Paused;
  struct Registered {
    SystemEvents& system;
    ~Registered() { system.end_session(); }
  } registered{system};
  // Asked afresh: only a helper that is not installed at all hands the
  // tunnel to the direct route; one that is installed but down fails here.
  if (const HelperClient helper; helper.is_available()) {
    return run_helper_session(helper, config, ticket, *session);
  }
  return run_direct_tunnel(shell, config, ticket);
}

// One attempt: every working value (endpoints, tokens, ticket) lives only
// here, so each attempt signs in and fetches a ticket anew. Once a stop was
// asked for, nothing further is requested: no ticket, no tunnel.
Attempt run_attempt(const ShellHandle& shell, bool interactive, const ConnectionParts& parts, const CancelToken& stop,
                    SystemEvents& system, const std::shared_ptr<Notices>& notices) {
  // The status query is bounded: a helper that accepts but never answers
  // counts as one without a tunnel instead of holding the flow for ever.
  if (const HelperClient helper; helper.is_available() && helper.query_running(kRequestTimeLimit)) {
    show_connected(shell, "● 已连接(既有隧道)");
    return {AttemptEnd::Adopted, nullptr};
  }

  const EndpointConfig config = EndpointConfig::from_env();
  const bool auto_connect = Settings::load().auto_connect;

  auto obtained = obtain_tokens(shell, config, interactive, auto_connect, parts, stop);
  if (stop.cancelled()) return {AttemptEnd::Stopped, nullptr};
  if (const auto* end = std::get_if<AttemptEnd>(&obtained)) return {*end, nullptr};
  const TokenSet& tokens = std::get<TokenSet>(obtained);
  if (auto_connect) keep_refresh_token(tokens);

  if (stop.cancelled()) return {AttemptEnd::Stopped, nullptr};
  TrayController::set_status(shell, "● 领票中…");
  const Result<VpnTicket> ticket = TicketClient::fetch(config, tokens.access_token, TicketClient::kTimeout, &stop);
  if (stop.cancelled()) return {AttemptEnd::Stopped, nullptr};
  if (!ticket) {
    log_error("领票失败: " + ticket.error());
    TrayController::set_status(shell, "● 领票失败");
    return {AttemptEnd::Failed, nullptr};
  }
  TrayController::set_status(shell, "● 连接中:" + ticket->username + "…");

  // The gateway's address, looked up now while the network's own name
  // servers answer, lets the session tell a move of the network under the
  // tunnel; without a network watch nothing would follow it.
  const auto network = system.network();
  const std::optional<in_addr> gateway =
      network ? resolve_gateway(EndpointConfig::split_gateway(config.gateway).first) : std::nullopt;
  auto session = std::make_shared<TunnelSession>(shell, ticket->username, gateway, network, [notices, username = ticket->username] {
    if (notices->drop_told.exchange(false)) Notifier::tunnel_back(username);
  });
  return {run_tunnel(shell, system, config, *ticket, session), session};
}

// Before an attempt that nobody is watching start: while the machine sleeps
// or no usable network exists nothing is tried (no refresh, no ticket
// request); the flow says so and waits for the change. False when a stop
// was asked for meanwhile.
bool await_network(const ShellHandle& shell, const SystemEvents& system, const CancelToken& stop) {
  const auto ready = [&] { return !system.paused() && system.network_usable(); };
  if (ready()) return true;
  show_working(shell);
  TrayController::set_status(shell, "● 等待网络…");
  return system.wait_until(stop, ready);
}

// The notices an attempt's end calls for: the gateway's refused certificate
// once per flow, and a tunnel that was up and ended without anyone asking
// (not the user, not the coming sleep), saying whether it comes back.
void give_notices(const Attempt& attempt, const TrayState& state, Notices& notices) {
  if (!attempt.session) return;
  if (attempt.session->refused_certificate() && !std::exchange(notices.certificate_told, true)) {
    Notifier::certificate_mismatch();
  }
  if (attempt.end != AttemptEnd::TunnelEnded || !attempt.session->came_up()) return;
  if (state.flags->stop_requested() || state.system->paused()) return;
  const bool again = Settings::load().auto_connect;
  Notifier::tunnel_dropped(again);
  notices.drop_told.store(again);
}

// Follows a tunnel that the helper ran already when the attempt began, until
// the helper no longer reports it: nothing else would notice its end. While
// it is shown the helper is asked at most every kAdoptedCheckInterval; once a
// stop was asked for, every kStopCheckInterval for a while, so that the flow
// ends soon after the helper has stopped it.
void watch_adopted(const ConnectionParts& parts, const CancelToken& stop) {
  const HelperClient helper;
  int stop_checks = 0;
  for (;;) {
    if (!stop.cancelled()) {
      (void)parts.wait(stop, ConnectionManager::kAdoptedCheckInterval);  // the check follows either way
    } else {
      parts.sleep(stop_checks++ < ConnectionManager::kStopChecks ? ConnectionManager::kStopCheckInterval
                                                                 : ConnectionManager::kAdoptedCheckInterval);
    }
    if (!helper.is_available() || !helper.query_running(kRequestTimeLimit)) return;
  }
}

}  // namespace

ConnectionParts ConnectionParts::standard() {
  return ConnectionParts{
      .sign_in = [](const ShellHandle& shell, const EndpointConfig& config,
                    const CancelToken& stop) { return SignIn::interactive(shell, config, &stop); },
      .sleep = [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); },
      .wait = [](const CancelToken& stop, std::chrono::milliseconds time) { return stop.wait_for(time); },
  };
}

void ConnectionManager::start_connect(const ShellHandle& shell, bool interactive, const ConnectionParts& parts) {
  start_detached([shell, interactive, parts] { run_flow(shell, interactive, parts); }, kBackgroundFailure);
}

void ConnectionManager::run_flow(const ShellHandle& shell, bool interactive, const ConnectionParts& parts) {
  const auto state = shell.tray_state();
  if (!state) return;
  auto made = CancelToken::create();
  if (!made) {
    log_error("连接流程无法开始: " + made.error());
    return;
  }
  const CancelToken stop = *made;
  if (!state->flags->begin_flow(stop)) return;  // another flow runs: leave no trace
  show_working(shell);

  const std::shared_ptr<SystemEvents> system = state->system;
  // A wait between attempts ends early when the machine is going to sleep
  // or the network has gone: the flow then waits for those itself.
  ReconnectPolicy policy(shell, state->flags, parts.sleep,
                         [system] { return system->paused() || !system->network_usable(); });
  const auto notices = std::make_shared<Notices>();
  AttemptEnd last = AttemptEnd::Stopped;
  try {
    for (bool first = true;; first = false) {
      // Only a flow's first attempt may open the login window: no window
      // appears by itself after a wait. Every other attempt waits for a
      // usable network first.
      const bool may_sign_in = interactive && first;
      if (!may_sign_in && !await_network(shell, *system, stop)) break;
      Attempt attempt = run_attempt(shell, may_sign_in, parts, stop, *system, notices);
      if (attempt.end == AttemptEnd::Adopted) {
        // The adopted tunnel's end is a tunnel's end like any other: with a
        // stop asked for the flow ends, in automatic mode it connects anew.
        watch_adopted(parts, stop);
        attempt.end = AttemptEnd::TunnelEnded;
      }
      if (attempt.end == AttemptEnd::Paused) attempt.end = AttemptEnd::TunnelEnded;
      last = attempt.end;
      if (attempt.end != AttemptEnd::TunnelEnded && attempt.end != AttemptEnd::Failed) break;
      give_notices(attempt, *state, *notices);
      auto outcome = attempt.end == AttemptEnd::TunnelEnded ? AttemptOutcome::TunnelEnded : AttemptOutcome::Failed;
      if (attempt.session && attempt.session->network_moved()) outcome = AttemptOutcome::NetworkMoved;
      if (policy.decide(outcome) == ReconnectPolicy::Decision::Stop) break;
    }
  } catch (const std::exception& e) {
    // Whatever went wrong, the flow still ends properly and frees the way
    // for the next one.
    log_error(std::string("连接流程出错: ") + e.what());
  }
  TrayController::set_status(shell, final_status(last));
  TrayController::set_actions(shell, true, false, false);
  TrayController::set_icon(shell, TrayIconKind::Disconnected);
  state->flags->end_flow();
}

void ConnectionManager::disconnect(const ShellHandle& shell) {
  if (const auto state = shell.tray_state()) state->flags->request_stop();
  TrayController::set_status(shell, "● 断开中…");
  start_detached([shell] { report_stop(shell, stop_tunnel()); }, kBackgroundFailure);
}

void ConnectionManager::reconnect(const ShellHandle& shell, const ConnectionParts& parts) {
  start_detached([shell, parts] {
    const auto state = shell.tray_state();
    if (state) state->flags->request_stop();
    report_stop(shell, stop_tunnel());
    // The new flow may start only once the old one has let go; one that
    // would be dropped silently must not be started at all.
    if (state && !state->flags->wait_until_idle(parts.old_flow_limit)) {
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(parts.old_flow_limit).count();
      log_error("重连失败: 原连接 " + std::to_string(seconds) + " 秒内未结束");
      TrayController::set_status(shell, "● 重连失败");
      return;
    }
    start_connect(shell, true, parts);
  }, kBackgroundFailure);
}

void ConnectionManager::shutdown(const ShellHandle& shell) {
  if (const auto state = shell.tray_state()) state->flags->request_stop();
  if (const Status stopped = stop_tunnel(); !stopped) {
    log_error("退出时断开失败: " + stopped.error() + ",照常退出");
  }
}

Status ConnectionManager::stop_tunnel() {
  Status stopped = ok_status();
  if (const HelperClient helper; helper.is_available()) stopped = helper.request_disconnect();
  // Only a tunnel this process started is stopped here; without one no
  // authentication is asked for.
  if (DirectTunnel::running()) {
    if (Status direct = DirectTunnel::stop(); !direct && stopped) stopped = std::move(direct);
  }
  return stopped;
}

void ConnectionManager::auto_start(const ShellHandle& shell, const ConnectionParts& parts) {
  if (RefreshTokenStore::load()) {
    log_info("自动模式 + 钥匙串有 refresh → 启动自动连接");
    start_connect(shell, false, parts);
  } else {
    log_info("自动模式但钥匙串无 refresh → 需先手动登录一次(勾着自动连接)");
    TrayController::set_status(shell, "● 未连接(需先登录一次)");
    Notifier::sign_in_needed();
  }
}

void ConnectionManager::before_sleep(const ShellHandle& shell, SleepLock lock) {
  const auto state = shell.tray_state();
  if (!state) return;
  const bool session = state->system->pause();
  if (!session && !state->flags->flow_active()) return;  // nothing runs: the lock goes now
  // A pause, not a stop request: the flow stays, to bring the tunnel back
  // after resume. The lock goes once the tunnel's session has ended.
  start_detached(
      [state, lock = std::move(lock)]() mutable {
        if (const Status stopped = stop_tunnel(); !stopped) log_error("断开失败: " + stopped.error());
        (void)state->system->wait_no_session(kSleepStopLimit);  // logind does not wait for ever either
        lock.release();
      },
      kBackgroundFailure);
}

void ConnectionManager::after_resume(const ShellHandle& shell) {
  if (const auto state = shell.tray_state()) state->system->resume();
}

void ConnectionManager::on_tunnel_line(const ShellHandle& shell, std::string_view line, const std::string& username) {
  if (const auto state = shell.tray_state()) {
    if (const auto session = state->system->session()) {
      session->on_line(line);
      return;
    }
  }
  log_tunnel_line(line);
  TrayController::note_tunnel_line(shell, line);
  if (line.find("Tunnel is up") != std::string_view::npos) mark_connected(shell, username);
}

void ConnectionManager::mark_connected(const ShellHandle& shell, const std::string& username) {
  show_connected(shell, "● 已连接:" + username);
}

}  // namespace corvex
