#include "client/tunnel/connection.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "client/common/detached.h"
#include "client/common/log.h"
#include "client/shell/notifier.h"
#include "client/shell/tray.h"
#include "client/signin/keychain.h"
#include "client/tunnel/helper_client.h"
#include "client/tunnel/tunnel_session.h"
#include "protocol/tunnel_output.h"

namespace corvex {
namespace {

constexpr char kBackgroundFailure[] = "后台任务失败: ";

// A stop that was not confirmed is said in the status line and the log; the
// flow's own look stays, since whatever runs may run on.
void report_stop(const ShellHandle& shell, const Status& stopped) {
  if (stopped) return;
  log_error("断开失败: " + stopped.error());
  TrayController::show(shell, TrayStatus::kDisconnectFailed);
}

}  // namespace

std::shared_ptr<Connection> Connection::create(ShellHandle shell,
                                               std::shared_ptr<ConnectionFlags> flags,
                                               std::shared_ptr<SystemEvents> system,
                                               std::shared_ptr<DirectTunnel> direct,
                                               ConnectionParts parts) {
  return std::shared_ptr<Connection>(new Connection(
      std::move(shell), std::move(flags), std::move(system), std::move(direct), std::move(parts)));
}

Connection::Connection(ShellHandle shell, std::shared_ptr<ConnectionFlags> flags,
                       std::shared_ptr<SystemEvents> system, std::shared_ptr<DirectTunnel> direct,
                       ConnectionParts parts)
    : shell_(std::move(shell)),
      flags_(std::move(flags)),
      system_(std::move(system)),
      direct_(std::move(direct)),
      parts_(std::move(parts)) {}

ConnectFlow Connection::flow() {
  // The direct tunnel's watchers may hand on lines after the flow has
  // returned: they keep the connection as long.
  const std::shared_ptr<Connection> self = shared_from_this();
  return ConnectFlow(
      shell_, flags_, system_, direct_, parts_,
      {
          .stop_unasked = [self] { (void)self->stop_tunnel_unasked(); },
          .on_line = [self](std::string_view line,
                            const std::string& username) { self->on_tunnel_line(line, username); },
      });
}

void Connection::start_connect(bool interactive) {
  start_detached([self = shared_from_this(), interactive] { self->run_flow(interactive); },
                 kBackgroundFailure);
}

void Connection::run_flow(bool interactive) { flow().run(interactive); }

void Connection::disconnect() {
  flags_->request_stop();
  TrayController::note_failure(shell_, std::nullopt);  // a chosen end says no failure
  // A session whose connect request may not have reached the helper yet
  // would otherwise start the tunnel after the helper was told to stop.
  system_->halt_session();
  TrayController::show(shell_, TrayStatus::kDisconnecting);
  start_detached([self = shared_from_this()] { report_stop(self->shell_, self->stop_tunnel()); },
                 kBackgroundFailure);
}

void Connection::reconnect() {
  start_detached(
      [self = shared_from_this()] {
        self->flags_->request_stop();
        self->system_->halt_session();
        report_stop(self->shell_, self->stop_tunnel());
        // The new flow may start only once the old one has let go; one that
        // would be dropped silently must not be started at all.
        const auto limit = self->parts_.old_flow_limit;
        if (!self->flags_->wait_until_idle(limit)) {
          const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
          log_error("重连失败: 原连接 " + std::to_string(seconds) + " 秒内未结束");
          TrayController::show(self->shell_, TrayStatus::kReconnectFailed);
          return;
        }
        self->start_connect(true);
      },
      kBackgroundFailure);
}

void Connection::shutdown() {
  flags_->request_stop();
  system_->halt_session();
  if (const Status stopped = stop_tunnel(); !stopped) {
    log_error("退出时断开失败: " + stopped.error() + ",照常退出");
  }
}

Status Connection::stop_tunnel() {
  Status stopped = ok_status();
  if (const HelperClient helper; helper.is_available()) stopped = helper.request_disconnect();
  // Only a tunnel this process started is stopped here; without one no
  // authentication is asked for.
  if (direct_->running()) {
    if (Status direct = direct_->stop(); !direct && stopped) stopped = std::move(direct);
  }
  return stopped;
}

bool Connection::stop_tunnel_unasked() {
  if (!direct_->running()) {
    if (const Status stopped = stop_tunnel(); !stopped) log_error("断开失败: " + stopped.error());
    return false;
  }
  // openfortivpn notices no dead link by itself, and only root may signal
  // it: the tunnel may hang on. Said once per tunnel.
  const auto session = system_->session();
  if (!session || session->mark_left_running()) {
    log_error("隧道由本程序经管理员授权启动,未经询问不停止;它可能已失效,重连时将询问管理员密码");
    TrayController::show(shell_, TrayStatus::kTunnelMayBeStale);
    Notifier::direct_tunnel_may_be_dead();
  }
  return true;
}

void Connection::auto_start() {
  const auto stored = RefreshTokenStore::load();
  if (!stored) {
    // A locked keychain (automatic or fingerprint login leaves it so until
    // the user unlocks it) is not a lost sign-in: the flow waits for it.
    log_info("自动模式 + 钥匙串未解锁 → 解锁后自动连接");
    start_connect(false);
  } else if (*stored) {
    log_info("自动模式 + 钥匙串有 refresh → 启动自动连接");
    start_connect(false);
  } else {
    log_info("自动模式但钥匙串无 refresh → 需先手动登录一次(勾着自动连接)");
    TrayController::show(shell_, TrayStatus::kSignInNeeded);
    Notifier::sign_in_needed();
  }
}

void Connection::before_sleep(SleepLock lock) {
  const bool session = system_->pause();
  if (!session && !flags_->flow_active()) return;  // nothing runs: the lock goes now
  // A pause, not a stop request: the flow stays, to bring the tunnel back
  // after resume. The lock goes once the tunnel's session has ended.
  start_detached(
      [self = shared_from_this(), lock = std::move(lock)]() mutable {
        // A tunnel that only a dialog could stop is left: the lock goes now.
        if (!self->stop_tunnel_unasked()) {
          // logind lets the machine sleep after its own limit anyway.
          (void)self->system_->wait_no_session(lock.hold_limit());
        }
        lock.release();
      },
      kBackgroundFailure);
}

void Connection::after_resume() { system_->resume(); }

void Connection::on_tunnel_line(std::string_view line, const std::string& username) {
  if (const auto session = system_->session()) {
    session->on_line(line);
    return;
  }
  log_tunnel_line(line);
  TrayController::note_tunnel_line(shell_, line);
  if (protocol::is_tunnel_up_line(line))
    TrayController::show(shell_, TrayStatus::kConnected, username);
}

}  // namespace corvex
