#include "client/shell/tray_states.h"

#include <string>

namespace corvex {
namespace {

using Icon = TrayIconKind;
using S = TrayStatus;
constexpr TrayActions kIdle{true, false, false};
constexpr TrayActions kWorking{false, true, false};
constexpr TrayActions kUp{false, true, true};
// Waiting for the network: "连接" stays on, so that a click starts the
// attempt at once whatever the network monitor believes.
constexpr TrayActions kWaiting{true, true, false};

// Texts with a placeholder are split around it; the rest are whole. A row
// with `.own_look = false` is said within the look in effect: its shield and
// actions are those in effect while it shows.

constexpr TrayStateRow kRows[] = {
    {.id = S::kNotConnected,
     .state = "disconnected",
     .prefix = "● 未连接",
     .icon = Icon::kDisconnected,
     .actions = kIdle},
    {.id = S::kSignInNeeded,
     .state = "sign-in-needed",
     .prefix = "● 未连接(需先登录一次)",
     .icon = Icon::kDisconnected,
     .actions = kIdle,
     .own_look = false},
    {.id = S::kKeychainLocked,
     .state = "keychain-locked",
     .prefix = "● 钥匙串已锁定",
     .icon = Icon::kWorking,
     .actions = kIdle},
    {.id = S::kWaitingNetwork,
     .state = "waiting-network",
     .prefix = "● 等待网络…",
     .icon = Icon::kWorking,
     .actions = kWaiting},
    // Behind a captive portal the flow waits for the user's sign-in there:
    // "连接" looks again at once (and opens the page).
    {.id = S::kCaptivePortal,
     .state = "captive-portal",
     .prefix = "● 此网络需要先登录",
     .icon = Icon::kWorking,
     .actions = kIdle},
    // Inside the company's own network: automatic mode waits for the network
    // to change; "连接" still connects.
    {.id = S::kTrustedNetwork,
     .state = "trusted-network",
     .prefix = "● 公司网络内,无需 VPN",
     .icon = Icon::kDisconnected,
     .actions = kIdle},
    {.id = S::kRefreshing,
     .state = "refreshing",
     .prefix = "● 刷新登录…",
     .icon = Icon::kWorking,
     .actions = kWorking,
     .own_look = false},
    {.id = S::kSigningIn,
     .state = "signing-in",
     .prefix = "● 登录中…",
     .icon = Icon::kWorking,
     .actions = kWorking,
     .own_look = false},
    // "连接" opens the browser again on the same attempt.
    {.id = S::kWaitingBrowser,
     .state = "waiting-browser",
     .prefix = "● 等待浏览器登录…",
     .icon = Icon::kWorking,
     .actions = kWaiting},
    {.id = S::kFetchingTicket,
     .state = "fetching-ticket",
     .prefix = "● 领票中…",
     .icon = Icon::kWorking,
     .actions = kWorking,
     .own_look = false},
    {.id = S::kConnecting,
     .state = "connecting",
     .prefix = "● 连接中:",
     .suffix = "…",
     .has_placeholder = true,
     .placeholder = "the VPN user name",
     .icon = Icon::kWorking,
     .actions = kWorking,
     .own_look = false},
    {.id = S::kConnected,
     .state = "connected",
     .prefix = "● 已连接:",
     .has_placeholder = true,
     .placeholder = "the VPN user name",
     .icon = Icon::kConnected,
     .actions = kUp,
     .connected = true},
    {.id = S::kConnectedExisting,
     .state = "connected-existing",
     .prefix = "● 已连接(既有隧道)",
     .icon = Icon::kConnected,
     .actions = kUp,
     .connected = true},
    // A directly started tunnel that a network move or sleep could not stop
    // without asking for the administrator's password: it may still run.
    {.id = S::kTunnelMayBeStale,
     .state = "tunnel-may-be-stale",
     .prefix = "● 隧道可能已失效(重连需管理员密码)",
     .icon = Icon::kConnected,
     .actions = kUp,
     .connected = true,
     .own_look = false},
    // "连接" ends the wait at once.
    {.id = S::kReconnectWait,
     .state = "reconnect-wait",
     .prefix = "● 重连中(等 ",
     .suffix = "s)…",
     .has_placeholder = true,
     .placeholder = "the wait in whole seconds",
     .icon = Icon::kWorking,
     .actions = kWaiting},
    {.id = S::kTicketFailed,
     .state = "ticket-failed",
     .prefix = "● 领票失败",
     .icon = Icon::kWorking,
     .actions = kWorking,
     .own_look = false},
    {.id = S::kSignInFailed,
     .state = "sign-in-failed",
     .prefix = "● 登录失败",
     .icon = Icon::kWorking,
     .actions = kWorking,
     .own_look = false},
    {.id = S::kSignInRequired,
     .state = "sign-in-required",
     .prefix = "● 需重新登录",
     .icon = Icon::kWorking,
     .actions = kWorking,
     .own_look = false},
    // The stop's texts leave the look: whatever runs may run on.
    {.id = S::kDisconnecting,
     .state = "disconnecting",
     .prefix = "● 断开中…",
     .icon = Icon::kWorking,
     .actions = kWorking,
     .own_look = false},
    {.id = S::kDisconnectFailed,
     .state = "disconnect-failed",
     .prefix = "● 断开失败",
     .icon = Icon::kWorking,
     .actions = kWorking,
     .own_look = false},
    {.id = S::kReconnectFailed,
     .state = "reconnect-failed",
     .prefix = "● 重连失败",
     .icon = Icon::kDisconnected,
     .actions = kIdle,
     .own_look = false},
    {.id = S::kGatewayNotAllowed,
     .state = "gateway-not-allowed",
     .prefix = "● 网关不在组织允许之列",
     .icon = Icon::kDisconnected,
     .actions = kIdle},
    {.id = S::kConnectFailed,
     .state = "connect-failed",
     .prefix = "● 连接失败:",
     .has_placeholder = true,
     .placeholder = "the failure's reason in short",
     .icon = Icon::kDisconnected,
     .actions = kIdle},
    {.id = S::kDisconnected,
     .state = "disconnected",
     .prefix = "● 已断开",
     .icon = Icon::kDisconnected,
     .actions = kIdle},
};

}  // namespace

std::string_view failure_reason_text(FailureReason reason) {
  using R = FailureReason;
  switch (reason) {
    case R::kSignInUnreachable:
      return "无法连接登录服务";
    case R::kSignInServerError:
      return "登录服务出错";
    case R::kSignInRefused:
      return "登录被拒绝";
    case R::kSignInCancelled:
      return "登录已取消";
    case R::kSignInTimedOut:
      return "登录超时";
    case R::kSignInUnavailable:
      return "无法打开登录页面";
    case R::kSignInRequired:
      return "需重新登录";
    case R::kSignInFailed:
      return "登录失败";
    case R::kTicketUnreachable:
      return "无法连接领票服务";
    case R::kTicketRefused:
      return "领票被拒绝";
    case R::kTicketInvalid:
      return "领票服务答复无效";
    case R::kHelperUnreachable:
      return "无法连接 corvex-helper";
    case R::kHelperRefused:
      return "corvex-helper 拒绝启动隧道";
    case R::kGatewayUnreachable:
      return "网关不可达";
    case R::kCertificateMismatch:
      return "网关证书不符";
    case R::kGatewayRefused:
      return "网关拒绝登录";
    case R::kTunnelFailed:
      return "隧道未能建立";
    case R::kNotAuthorized:
      return "未获管理员授权";
    case R::kInternal:
      break;
  }
  return "内部错误";
}

std::span<const TrayStateRow> TrayStates::rows() { return kRows; }

const TrayStateRow& TrayStates::row(TrayStatus id) {
  // The rows are in the order of the enumeration (tray_states_test checks it).
  return kRows[static_cast<std::size_t>(id)];
}

const TrayStateRow* TrayStates::find(std::string_view state) {
  for (const TrayStateRow& row : kRows) {
    if (row.state == state) return &row;
  }
  return nullptr;
}

std::string TrayStates::text(const TrayStateRow& row, std::string_view value) {
  std::string text(row.prefix);
  if (row.has_placeholder) text.append(value).append(row.suffix);
  return text;
}

}  // namespace corvex
