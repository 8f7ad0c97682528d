#include "client/tunnel/flow.h"

#include <fcntl.h>
#include <glib.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "client/common/log.h"
#include "client/shell/notifier.h"
#include "client/shell/settings.h"
#include "client/shell/tray.h"
#include "client/signin/oauth.h"
#include "client/tunnel/captive_portal.h"
#include "client/tunnel/direct_tunnel.h"
#include "client/tunnel/gateway_route.h"
#include "client/tunnel/helper_client.h"
#include "client/tunnel/sign_in_step.h"
#include "client/tunnel/system_events.h"
#include "client/tunnel/ticket_client.h"
#include "client/tunnel/trusted_network.h"
#include "client/tunnel/tunnel_session.h"
#include "config/organisation_config.h"
#include "protocol/messages.h"
#include "protocol/tunnel_output.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;

// How one attempt ended: the two outcomes the policy judges, and the ways
// out that end the flow at once.
enum class AttemptEnd {
  kTunnelEnded,
  kFailed,
  kAdopted,        // a tunnel was running already; the flow watches it
  kNoToken,        // no access token could be obtained
  kStopped,        // the user asked to stop before a tunnel was started
  kNotAuthorized,  // the direct tunnel's authentication was dismissed or failed
  kPaused,         // the machine was going to sleep before the tunnel was started
  kNotAllowed,     // the helper holds to the organisation's gateway, and this one is not it
  kInOffice,       // inside the company's own network: automatic mode makes no tunnel
};

// What the tray shows once a flow has ended after an attempt that ended so.
TrayStatus final_status(AttemptEnd last) {
  // Trying again cannot help until the configuration is mended: say why the
  // flow stopped instead of a plain "disconnected".
  if (last == AttemptEnd::kInOffice) return TrayStatus::kTrustedNetwork;
  return last == AttemptEnd::kNotAllowed ? TrayStatus::kGatewayNotAllowed
                                         : TrayStatus::kDisconnected;
}

// The sign-in step's ends, as the attempt's.
AttemptEnd attempt_end(SignInStep::End end) {
  switch (end) {
    case SignInStep::End::kStopped:
      return AttemptEnd::kStopped;
    case SignInStep::End::kNoToken:
      return AttemptEnd::kNoToken;
    case SignInStep::End::kFailed:
      break;
  }
  return AttemptEnd::kFailed;
}

// One attempt's end, with the tunnel session it ran, if it got that far.
struct Attempt {
  AttemptEnd end;
  std::shared_ptr<TunnelSession> session;
  std::optional<ConnectFailure> failure;  // why it failed, when it did
};

// Why a tunnel that never came up ended, from what its program said.
ConnectFailure tunnel_failure(const TunnelSession& session) {
  if (const auto digest = session.refused_certificate())
    return {FailureReason::kCertificateMismatch, "网关证书与固定指纹不符: " + *digest};
  const auto error = session.first_error();
  if (!error) return {FailureReason::kTunnelFailed, "隧道程序在隧道建立前退出"};
  switch (error->kind) {
    case protocol::TunnelError::kGatewayUnreachable:
      return {FailureReason::kGatewayUnreachable, error->line};
    case protocol::TunnelError::kGatewayRefused:
      return {FailureReason::kGatewayRefused, error->line};
    case protocol::TunnelError::kOther:
      break;
  }
  return {FailureReason::kTunnelFailed, error->line};
}

FailureReason ticket_reason(TicketError::Kind kind) {
  switch (kind) {
    case TicketError::Kind::kRefused:
      return FailureReason::kTicketRefused;
    case TicketError::Kind::kInvalidAnswer:
      return FailureReason::kTicketInvalid;
    case TicketError::Kind::kUnreachable:
      break;
  }
  return FailureReason::kTicketUnreachable;
}

// What a flow remembers across its attempts for the notices it gives.
struct Notices {
  // A drop or move was told, with a reconnect; the tunnel is not back yet.
  std::atomic<bool> drop_told{false};
  bool certificate_told = false;  // the flow's thread only
  CaptivePortal::Told portal;     // the portal notice was given; the tunnel is not up yet
  Notifier::NoticeId id{0};       // every notice of the flow replaces the one before
};

void show_working(const ShellHandle& shell) {
  TrayController::show_look(shell, TrayStates::kWorkingLook);
}

AttemptEnd run_helper_session(const HelperClient& helper, const EndpointConfig& config,
                              const VpnTicket& ticket, TunnelSession& session,
                              std::optional<ConnectFailure>& failure) {
  const SessionOutcome outcome = helper.run_session(
      tunnel_credentials(config, ticket), [&](std::string_view line) { session.on_line(line); },
      // The session keeps a duplicate, so that a stop from now on can shut
      // the connection; once halted, nothing is sent.
      [&](int socket) {
        return session.attach_socket(UniqueFd(::fcntl(socket, F_DUPFD_CLOEXEC, 0)));
      });
  switch (outcome.kind) {
    case SessionOutcome::Kind::kConnectFailed:
    case SessionOutcome::Kind::kSendFailed:
      log_error(outcome.text);
      failure = ConnectFailure{FailureReason::kHelperUnreachable, outcome.text};
      return AttemptEnd::kFailed;
    case SessionOutcome::Kind::kRefused:
      log_error("助手拒绝: " + outcome.text);
      failure = ConnectFailure{FailureReason::kHelperRefused, "助手拒绝: " + outcome.text};
      if (protocol::read_reply(outcome.text).error == protocol::ReplyError::kGatewayNotAllowed)
        return AttemptEnd::kNotAllowed;
      return AttemptEnd::kFailed;
    case SessionOutcome::Kind::kStopped:
      return AttemptEnd::kStopped;
    case SessionOutcome::Kind::kEnded:
      break;
  }
  return AttemptEnd::kTunnelEnded;
}

AttemptEnd run_direct_tunnel(DirectTunnel& direct, const ConnectFlow::Commands& commands,
                             const EndpointConfig& config, const VpnTicket& ticket,
                             std::optional<ConnectFailure>& failure) {
  // The lines find the session through the system events, as lines that
  // reach the process outside the flow do.
  const auto on_line = [on_line = commands.on_line, username = ticket.username](
                           std::string_view line) { on_line(line, username); };
  switch (direct.run(config, ticket, on_line)) {
    case DirectTunnel::End::kTunnelEnded:
      return AttemptEnd::kTunnelEnded;
    case DirectTunnel::End::kNotAuthorized:
      failure = ConnectFailure{FailureReason::kNotAuthorized, "pkexec 未获授权,隧道未启动"};
      return AttemptEnd::kNotAuthorized;
    case DirectTunnel::End::kFailed:
      break;
  }
  failure = ConnectFailure{FailureReason::kTunnelFailed, "无法直接启动 openfortivpn"};
  return AttemptEnd::kFailed;
}

// The tunnel's run, registered with the system events for its whole life
// (so that sleep finds it to stop, and the direct tunnel's lines find it);
// Paused, with nothing started, once the machine is going to sleep.
AttemptEnd run_tunnel(SystemEvents& system, DirectTunnel& direct,
                      const ConnectFlow::Commands& commands, const EndpointConfig& config,
                      const VpnTicket& ticket, const std::shared_ptr<TunnelSession>& session,
                      const CancelToken& stop, std::optional<ConnectFailure>& failure) {
  if (!system.begin_session(session)) return AttemptEnd::kPaused;
  struct Registered {
    SystemEvents& system;
    ~Registered() { system.end_session(); }
  } registered{system};
  // Looked at once the session is registered: a stop asked for before that
  // is seen here, one after it halts the session (Connection::disconnect).
  if (stop.cancelled()) return AttemptEnd::kStopped;
  // Asked afresh: only a helper that is not installed at all hands the
  // tunnel to the direct route; one that is installed but down fails here.
  if (const HelperClient helper; helper.is_available()) {
    const AttemptEnd end = run_helper_session(helper, config, ticket, *session, failure);
    // A halted session's end (or its refused write) is the stop's doing.
    if (session->halted()) {
      failure.reset();
      return stop.cancelled() ? AttemptEnd::kStopped : AttemptEnd::kPaused;
    }
    return end;
  }
  return run_direct_tunnel(direct, commands, config, ticket, failure);
}

// The identity server's address, looked up after it has answered, so that
// the network's state can be judged by the kernel's route to it. A lookup
// that fails or is stopped leaves the last one.
void remember_identity_address(const EndpointConfig& config, SystemEvents& system,
                               const CancelToken& stop) {
  GUri* raw = g_uri_parse(config.issuer_url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!raw) return;
  const std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(raw, &g_uri_unref);
  const char* host = g_uri_get_host(uri.get());
  if (!host) return;
  if (const auto address = resolve_gateway(host, &stop)) system.remember_identity_address(*address);
}

// Whether an automatic attempt asks the beacon of the company's network
// first, and whether the flow has waited inside it (then its working look
// comes back once the beacon no longer answers).
struct OfficeStep {
  bool ask = false;
  bool was_inside = false;
};

// One attempt: every working value (endpoints, tokens, ticket) lives only
// here, so each attempt signs in and fetches a ticket anew. Once a stop was
// asked for, nothing further is requested: no ticket, no tunnel.
Attempt run_attempt(const ShellHandle& shell, bool interactive, const ConnectionParts& parts,
                    const CancelToken& stop, const std::shared_ptr<SystemEvents>& events,
                    DirectTunnel& direct, const ConnectFlow::Commands& commands,
                    const std::shared_ptr<Notices>& notices, OfficeStep office = {}) {
  SystemEvents& system = *events;
  // The status query is bounded: a helper that accepts but never answers
  // counts as one without a tunnel instead of holding the flow for ever.
  if (const HelperClient helper; helper.is_available() && helper.query_running(kRequestTimeLimit)) {
    TrayController::show(shell, TrayStatus::kConnectedExisting, {},
                         EndpointConfig::from_env().gateway);
    TrayController::note_ipv6_blocked(shell, helper.query_ipv6_blocked());
    return {AttemptEnd::kAdopted, nullptr, std::nullopt};
  }
  // Read once for all the steps below, so that they go by the same files;
  // their problems are said once per change of a file.
  const config::OrganisationConfig organisation = config::read_organisation_config();
  for (const auto& problem : config::problem_memory().fresh(organisation.problems))
    log_error(problem);
  // Asked after the look for a running tunnel, which is kept wherever the
  // machine is: no sign-in, ticket or gateway request inside the office.
  if (office.ask && TrustedNetwork::inside(shell, organisation, stop))
    return {AttemptEnd::kInOffice, nullptr, std::nullopt};
  if (office.was_inside) show_working(shell);

  const EndpointConfig config = EndpointConfig::from(organisation);
  const bool auto_connect = Settings::load(organisation.policy).auto_connect;

  std::optional<ConnectFailure> failure;
  auto obtained = SignInStep::obtain_tokens(shell, config, interactive, auto_connect, parts.sign_in,
                                            events, stop, &failure);
  if (stop.cancelled()) return {AttemptEnd::kStopped, nullptr, std::nullopt};
  if (const auto* end = std::get_if<SignInStep::End>(&obtained))
    return {attempt_end(*end), nullptr, std::move(failure)};
  const TokenSet& tokens = std::get<TokenSet>(obtained);
  remember_identity_address(config, system, stop);
  if (auto_connect) SignInStep::keep_refresh_token(shell, tokens);

  if (stop.cancelled()) return {AttemptEnd::kStopped, nullptr, std::nullopt};
  TrayController::show(shell, TrayStatus::kFetchingTicket);
  const Result<VpnTicket, TicketError> ticket =
      TicketClient::fetch(config, tokens.access_token, TicketClient::kTimeout, &stop);
  if (stop.cancelled()) return {AttemptEnd::kStopped, nullptr, std::nullopt};
  if (!ticket) {
    log_error("领票失败: " + ticket.error());
    TrayController::show(shell, TrayStatus::kTicketFailed);
    return {AttemptEnd::kFailed, nullptr,
            ConnectFailure{ticket_reason(ticket.failure().kind), "领票失败: " + ticket.error()}};
  }
  TrayController::show(shell, TrayStatus::kConnecting, ticket->username, config.gateway);

  // The gateway's address, looked up now while the network's own name
  // servers answer, lets the session tell a move of the network under the
  // tunnel; without a network watch nothing would follow it.
  const auto network = system.network();
  const std::optional<in_addr> gateway =
      network ? resolve_gateway(EndpointConfig::split_gateway(config.gateway).first, &stop)
              : std::nullopt;
  // The lookup may have taken long; a stop asked for meanwhile keeps the
  // tunnel from starting at all.
  if (stop.cancelled()) return {AttemptEnd::kStopped, nullptr, std::nullopt};
  TunnelSession::Callbacks callbacks{
      .on_first_up =
          [notices, username = ticket->username] {
            const bool dropped = notices->drop_told.exchange(false);
            // The portal's notice, which replaced any before it, gives way
            // to the connect it promised.
            if (notices->portal.portal.exchange(false)) {
              Notifier::connected_after_portal(username, &notices->id);
            } else if (dropped) {
              Notifier::tunnel_back(username, &notices->id);
            }
          },
      .stop_unasked = commands.stop_unasked,
  };
  auto session = std::make_shared<TunnelSession>(shell, ticket->username, gateway, network,
                                                 std::move(callbacks));
  const AttemptEnd end =
      run_tunnel(system, direct, commands, config, *ticket, session, stop, failure);
  // A tunnel that never came up, with nobody having stopped it, failed:
  // its program said why.
  if (!failure && end == AttemptEnd::kTunnelEnded && !session->came_up() && !session->halted() &&
      !stop.cancelled())
    failure = tunnel_failure(*session);
  return {end, session, std::move(failure)};
}

// Before an attempt that nobody is watching start: while the machine sleeps
// or no usable network exists nothing is tried (no refresh, no ticket
// request); the flow says so and waits for the change. "连接" stays on: the
// network's verdict is a hint, and the user's choice ends the wait at once
// (`chosen` then says so). False when a stop was asked for meanwhile.
bool await_network(const ShellHandle& shell, SystemEvents& system, const CancelToken& stop,
                   bool& chosen) {
  const auto ready = [&] {
    return !system.paused() && (system.attempt_requested() || system.network_usable());
  };
  if (!ready()) {
    TrayController::note_network(shell, NetworkState::kOffline);
    TrayController::show(shell, TrayStatus::kWaitingNetwork);
    if (!system.wait_until(stop, ready)) return false;
    show_working(shell);
  }
  chosen = system.take_attempt_request();
  return true;
}

// Inside the company's network the flow waits, without a timer, for the
// network to change (the beacon is then asked again), for the user's
// "连接", or for automatic mode to be switched off. False when the flow is
// to end (stopped, or automatic mode off).
bool await_leaving_office(SystemEvents& system, const CancelToken& stop) {
  const std::uint64_t seen = system.network_changes();
  bool automatic = true;
  const bool woken = system.wait_until(stop, [&] {
    if (system.network_changes() != seen || system.attempt_requested()) return true;
    automatic = Settings::load().auto_connect;
    return !automatic;
  });
  return woken && automatic;
}

// The notices an attempt's end calls for: the gateway's refused certificate
// once per flow, and a tunnel that was up and ended without anyone asking
// (not the user, not the coming sleep), saying whether it comes back.
void give_notices(const Attempt& attempt, const ConnectionFlags& flags, const SystemEvents& system,
                  Notices& notices) {
  if (!attempt.session) return;
  if (attempt.session->refused_certificate() && !std::exchange(notices.certificate_told, true)) {
    Notifier::certificate_mismatch(&notices.id);
  }
  if (attempt.end != AttemptEnd::kTunnelEnded || !attempt.session->came_up()) return;
  if (flags.stop_requested() || system.paused()) return;
  const bool again = Settings::load().auto_connect;
  // A move of the network is no alarm: one notice, which the tunnel's
  // return then replaces.
  if (attempt.session->network_moved() && again) {
    Notifier::network_moved(&notices.id);
  } else {
    Notifier::tunnel_dropped(again, &notices.id);
  }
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
      // The check follows either way.
      (void)parts.wait(stop, ConnectFlow::kAdoptedCheckInterval);
    } else {
      parts.stop_check_pause(stop_checks++ < ConnectFlow::kStopChecks
                                 ? ConnectFlow::kStopCheckInterval
                                 : ConnectFlow::kAdoptedCheckInterval);
    }
    if (!helper.is_available() || !helper.query_running(kRequestTimeLimit)) return;
  }
}

}  // namespace

ConnectionParts ConnectionParts::standard() {
  return ConnectionParts{
      .sign_in =
          [](const ShellHandle& shell, const EndpointConfig& config, const CancelToken& stop,
             const SignIn::AgainFn& again) {
            return SignIn::interactive(shell, config, &stop, again);
          },
      .retry_step = [](unsigned) { std::this_thread::sleep_for(std::chrono::seconds(1)); },
      .stop_check_pause = [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); },
      .wait = [](const CancelToken& stop,
                 std::chrono::milliseconds time) { return stop.wait_for(time); },
  };
}

ConnectFlow::ConnectFlow(ShellHandle shell, std::shared_ptr<ConnectionFlags> flags,
                         std::shared_ptr<SystemEvents> system, std::shared_ptr<DirectTunnel> direct,
                         ConnectionParts parts, Commands commands)
    : shell_(std::move(shell)),
      flags_(std::move(flags)),
      system_(std::move(system)),
      direct_(std::move(direct)),
      parts_(std::move(parts)),
      commands_(std::move(commands)) {}

void ConnectFlow::run(bool interactive) {
  const ShellHandle& shell = shell_;
  const ConnectionParts& parts = parts_;
  const auto& system = system_;
  ConnectionFlags& flags = *flags_;
  auto made = CancelToken::create();
  if (!made) {
    log_error("连接流程无法开始: " + made.error());
    return;
  }
  const CancelToken stop = *made;
  if (!flags.begin_flow(stop)) {
    // Another flow runs: leave no trace, except that the user's "连接"
    // ends whatever that flow waits for (the network, the keychain).
    if (interactive) system->request_attempt();
    return;
  }
  (void)system->take_attempt_request();  // a choice meant for an earlier flow
  show_working(shell);

  // A wait between attempts ends early when the machine is going to sleep
  // or the network has gone: the flow then waits for those itself.
  // The user's "连接" ends a wait at once, too.
  ReconnectPolicy policy(shell, flags_, parts.retry_step, [system] {
    return system->paused() || !system->network_usable() || system->attempt_requested();
  });
  const auto notices = std::make_shared<Notices>();
  AttemptEnd last = AttemptEnd::kStopped;
  // The beacon is asked before automatic attempts only, and not when a
  // tunnel that was up is brought back after a move of the network: a
  // working tunnel is not cut unasked, wherever the network now is.
  OfficeStep office{.ask = true};
  std::optional<ConnectFailure> failure;  // the last attempt's
  try {
    for (bool first = true;; first = false) {
      // Only a flow's first attempt may open the login window: no window
      // appears by itself after a wait. Every other attempt waits for a
      // usable network first.
      bool may_sign_in = interactive && first;
      bool chosen = false;
      if (!may_sign_in && !await_network(shell, *system, stop, chosen)) break;
      may_sign_in = may_sign_in || chosen;
      // A new attempt: the last one's failure (this flow's or an earlier
      // one's) is history.
      failure.reset();
      TrayController::note_failure(shell, std::nullopt);
      // Behind a captive portal every request would be answered by the
      // portal: nothing is asked of anyone until the network is open.
      if (!CaptivePortal::await_open(shell, *system, stop, may_sign_in, notices->portal,
                                     &notices->id))
        break;
      office.ask = office.ask && !may_sign_in;
      Attempt attempt = run_attempt(shell, may_sign_in, parts, stop, system, *direct_, commands_,
                                    notices, office);
      office = {.ask = true, .was_inside = attempt.end == AttemptEnd::kInOffice};
      failure = attempt.failure;
      if (failure) TrayController::note_failure(shell, failure);
      if (attempt.end == AttemptEnd::kInOffice) {
        last = attempt.end;
        TrayController::show(shell, TrayStatus::kTrustedNetwork);
        if (!await_leaving_office(*system, stop)) break;
        continue;
      }
      if (attempt.end == AttemptEnd::kAdopted) {
        // The adopted tunnel's end is a tunnel's end like any other: with a
        // stop asked for the flow ends, in automatic mode it connects anew.
        watch_adopted(parts, stop);
        attempt.end = AttemptEnd::kTunnelEnded;
      }
      if (attempt.end == AttemptEnd::kPaused) attempt.end = AttemptEnd::kTunnelEnded;
      last = attempt.end;
      if (attempt.end != AttemptEnd::kTunnelEnded && attempt.end != AttemptEnd::kFailed) break;
      give_notices(attempt, flags, *system, *notices);
      auto outcome = attempt.end == AttemptEnd::kTunnelEnded ? AttemptOutcome::kTunnelEnded
                                                             : AttemptOutcome::kFailed;
      if (attempt.session && attempt.session->network_moved())
        outcome = AttemptOutcome::kNetworkMoved;
      office.ask = outcome != AttemptOutcome::kNetworkMoved;
      if (policy.decide(outcome) == ReconnectPolicy::Decision::kStop) break;
    }
  } catch (const std::exception& e) {
    // Whatever went wrong, the flow still ends properly and frees the way
    // for the next one.
    log_error(std::string("连接流程出错: ") + e.what());
    failure = ConnectFailure{FailureReason::kInternal, std::string("连接流程出错: ") + e.what()};
    TrayController::note_failure(shell, failure);
  }
  // The failure stays on screen until the next attempt, unless the user
  // chose to stop (disconnect, reconnect, quit): then the end is theirs.
  if (failure && last != AttemptEnd::kNotAllowed && !flags.stop_requested()) {
    TrayController::show(shell, TrayStatus::kConnectFailed, failure_reason_text(failure->reason));
  } else {
    TrayController::show(shell, final_status(last));
  }
  flags.end_flow();
}

}  // namespace corvex
