#include "client/tunnel/tunnel_session.h"

#include <sys/socket.h>

#include <atomic>
#include <utility>

#include "client/common/detached.h"
#include "client/common/log.h"
#include "client/shell/tray.h"
#include "client/tunnel/helper_client.h"
#include "client/tunnel/resolved_check.h"
#include "protocol/tunnel_output.h"

namespace corvex {

// What the network's listener needs after the session may have gone.
struct TunnelSession::Shared {
  std::function<void()> stop_unasked;
  in_addr gateway{};
  GatewayRoute baseline;           // written before the listener exists, then only read
  std::atomic<bool> moved{false};  // the tunnel was stopped for it, once
  std::atomic<bool> ended{false};  // the flow is done with the session

  // On the UI thread, after every change of the network.
  void check() {
    if (moved.load() || ended.load()) return;
    const Result<GatewayRoute> now = GatewayRoute::query(gateway);
    if (!now || !GatewayRoute::moved(baseline, *now)) return;
    if (moved.exchange(true)) return;
    log_info("网络已变化 → 重建隧道");
    // The connection is dead already; stopping it ends the session, and the
    // flow starts it again (or ends, without automatic mode). A tunnel
    // started without the helper is not stopped: that would ask for the
    // administrator's password nobody asked to give.
    if (stop_unasked) start_detached(stop_unasked, "后台任务失败: ");
  }
};

TunnelSession::TunnelSession(ShellHandle shell, std::string username,
                             std::optional<in_addr> gateway, std::shared_ptr<NetworkWatch> network,
                             Callbacks callbacks)
    : shell_(std::move(shell)),
      username_(std::move(username)),
      gateway_(gateway),
      network_(std::move(network)),
      on_first_up_(std::move(callbacks.on_first_up)),
      shared_(std::make_shared<Shared>()) {
  shared_->stop_unasked = std::move(callbacks.stop_unasked);
}

TunnelSession::~TunnelSession() {
  shared_->ended.store(true);
  const std::lock_guard lock(mutex_);
  subscription_.reset();
}

void TunnelSession::on_line(std::string_view line) {
  log_tunnel_line(line);
  TrayController::note_tunnel_line(shell_, line);
  const bool up = protocol::is_tunnel_up_line(line);
  std::optional<std::string> digest;
  bool first_up = false;
  bool via_helper = false;
  {
    const std::lock_guard lock(mutex_);
    digest = scanner_.feed(line);
    if (digest) refused_certificate_ = digest;
    if (!came_up_ && !first_error_) {
      if (const auto kind = protocol::classify_tunnel_error(line))
        first_error_ = FirstError{*kind, std::string(line)};
    }
    first_up = up && !std::exchange(came_up_, true);
    via_helper = via_helper_;
  }
  if (digest) log_error("网关证书与固定指纹不符: " + *digest);
  if (!up) return;
  TrayController::show(shell_, TrayStatus::kConnected, username_);
  if (!first_up) return;
  // The direct tunnel runs openfortivpn with its own DNS setting; the
  // helper hands it to resolved by its rule, asked the same way here.
  TrayController::note_dns_via(shell_, via_helper ? helper_dns_via() : DnsVia::kTunnelProgram);
  // The helper puts its IPv6 block in place before it relays this line, so
  // its status tells already; the direct tunnel blocks nothing.
  if (via_helper) TrayController::note_ipv6_blocked(shell_, HelperClient().query_ipv6_blocked());
  watch_route();
  if (on_first_up_) on_first_up_();
}

void TunnelSession::watch_route() {
  if (!gateway_ || !network_) return;
  const Result<GatewayRoute> baseline = GatewayRoute::query(*gateway_);
  // Without a way out there is nothing that could move.
  if (!baseline || baseline->interface == 0) return;
  shared_->gateway = *gateway_;
  shared_->baseline = *baseline;
  NetworkWatch::Subscription subscription =
      network_->listen([shared = shared_](bool) { shared->check(); });
  const std::lock_guard lock(mutex_);
  subscription_ = std::move(subscription);
}

bool TunnelSession::came_up() const {
  const std::lock_guard lock(mutex_);
  return came_up_;
}

std::optional<std::string> TunnelSession::refused_certificate() const {
  const std::lock_guard lock(mutex_);
  return refused_certificate_;
}

std::optional<TunnelSession::FirstError> TunnelSession::first_error() const {
  const std::lock_guard lock(mutex_);
  return first_error_;
}

bool TunnelSession::network_moved() const { return shared_->moved.load(); }

void TunnelSession::halt() {
  const std::lock_guard lock(mutex_);
  halted_ = true;
  // Only the client's side: the helper still tells the tunnel's end.
  if (socket_) (void)::shutdown(socket_.get(), SHUT_WR);  // a connection already gone needs nothing
}

bool TunnelSession::attach_socket(UniqueFd socket) {
  const std::lock_guard lock(mutex_);
  socket_ = std::move(socket);
  via_helper_ = true;
  return !halted_;
}

bool TunnelSession::mark_left_running() { return !left_running_.exchange(true); }

bool TunnelSession::halted() const {
  const std::lock_guard lock(mutex_);
  return halted_;
}

}  // namespace corvex
