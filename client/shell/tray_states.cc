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

// Texts with a placeholder are split around it; the rest are whole. Where
// the flow posts a text alone, the shield and actions are those in effect
// while it shows.
constexpr bool kOwn = true;
constexpr bool kSaid = false;  // said within the look in effect

constexpr TrayStateRow kRows[] = {
    {S::kNotConnected, "disconnected", "● 未连接", "", false, "", Icon::kDisconnected, kIdle, false,
     kOwn},
    {S::kSignInNeeded, "sign-in-needed", "● 未连接(需先登录一次)", "", false, "",
     Icon::kDisconnected, kIdle, false, kSaid},
    {S::kKeychainLocked, "keychain-locked", "● 钥匙串已锁定", "", false, "", Icon::kWorking, kIdle,
     false, kOwn},
    {S::kWaitingNetwork, "waiting-network", "● 等待网络…", "", false, "", Icon::kWorking, kWaiting,
     false, kOwn},
    // Behind a captive portal the flow waits for the user's sign-in there:
    // "连接" looks again at once (and opens the page).
    {S::kCaptivePortal, "captive-portal", "● 此网络需要先登录", "", false, "", Icon::kWorking,
     kIdle, false, kOwn},
    // Inside the company's own network: automatic mode waits for the network
    // to change; "连接" still connects.
    {S::kTrustedNetwork, "trusted-network", "● 公司网络内,无需 VPN", "", false, "",
     Icon::kDisconnected, kIdle, false, kOwn},
    {S::kRefreshing, "refreshing", "● 刷新登录…", "", false, "", Icon::kWorking, kWorking, false,
     kSaid},
    {S::kSigningIn, "signing-in", "● 登录中…", "", false, "", Icon::kWorking, kWorking, false,
     kSaid},
    // "连接" opens the browser again on the same attempt.
    {S::kWaitingBrowser, "waiting-browser", "● 等待浏览器登录…", "", false, "", Icon::kWorking,
     kWaiting, false, kOwn},
    {S::kFetchingTicket, "fetching-ticket", "● 领票中…", "", false, "", Icon::kWorking, kWorking,
     false, kSaid},
    {S::kConnecting, "connecting", "● 连接中:", "…", true, "the VPN user name", Icon::kWorking,
     kWorking, false, kSaid},
    {S::kConnected, "connected", "● 已连接:", "", true, "the VPN user name", Icon::kConnected, kUp,
     true, kOwn},
    {S::kConnectedExisting, "connected-existing", "● 已连接(既有隧道)", "", false, "",
     Icon::kConnected, kUp, true, kOwn},
    // A directly started tunnel that a network move or sleep could not stop
    // without asking for the administrator's password: it may still run.
    {S::kTunnelMayBeStale, "tunnel-may-be-stale", "● 隧道可能已失效(重连需管理员密码)", "", false,
     "", Icon::kConnected, kUp, true, kSaid},
    // "连接" ends the wait at once.
    {S::kReconnectWait, "reconnect-wait", "● 重连中(等 ", "s)…", true, "the wait in whole seconds",
     Icon::kWorking, kWaiting, false, kOwn},
    {S::kTicketFailed, "ticket-failed", "● 领票失败", "", false, "", Icon::kWorking, kWorking,
     false, kSaid},
    {S::kSignInFailed, "sign-in-failed", "● 登录失败", "", false, "", Icon::kWorking, kWorking,
     false, kSaid},
    {S::kSignInRequired, "sign-in-required", "● 需重新登录", "", false, "", Icon::kWorking,
     kWorking, false, kSaid},
    // The stop's texts leave the look: whatever runs may run on.
    {S::kDisconnecting, "disconnecting", "● 断开中…", "", false, "", Icon::kWorking, kWorking,
     false, kSaid},
    {S::kDisconnectFailed, "disconnect-failed", "● 断开失败", "", false, "", Icon::kWorking,
     kWorking, false, kSaid},
    {S::kReconnectFailed, "reconnect-failed", "● 重连失败", "", false, "", Icon::kDisconnected,
     kIdle, false, kSaid},
    {S::kGatewayNotAllowed, "gateway-not-allowed", "● 网关不在组织允许之列", "", false, "",
     Icon::kDisconnected, kIdle, false, kOwn},
    {S::kConnectFailed, "connect-failed", "● 连接失败:", "", true, "the failure's reason in short",
     Icon::kDisconnected, kIdle, false, kOwn},
    {S::kDisconnected, "disconnected", "● 已断开", "", false, "", Icon::kDisconnected, kIdle, false,
     kOwn},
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

std::optional<TrayStates::Match> TrayStates::match(std::string_view status) {
  // Whole texts first: "● 已连接(既有隧道)" is not the user "(既有隧道)".
  for (const TrayStateRow& row : kRows) {
    if (!row.has_placeholder && status == row.prefix) return Match{&row, {}};
  }
  for (const TrayStateRow& row : kRows) {
    if (!row.has_placeholder) continue;
    if (status.size() <= row.prefix.size() + row.suffix.size()) continue;
    if (!status.starts_with(row.prefix) || !status.ends_with(row.suffix)) continue;
    const auto value =
        status.substr(row.prefix.size(), status.size() - row.prefix.size() - row.suffix.size());
    return Match{&row, std::string(value)};
  }
  return std::nullopt;
}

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
