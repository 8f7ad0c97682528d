// The one table of the tray's states: every status line the tray can show,
// with the fixed English word that names its state to scripts
// (`corvex --status --json`), the shield and the enabled states of "连接",
// "断开" and "重连" that go with it. The status window and the command line
// read it; nothing here touches GTK.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "client/shell/tray_state.h"

namespace corvex {

// Enabled states of "connect", "disconnect" and "reconnect".
struct TrayActions {
  bool connect = true;
  bool disconnect = false;
  bool reconnect = false;
  bool operator==(const TrayActions&) const = default;
};

// Every state, by name; the table holds what each one shows.
enum class TrayStatus {
  kNotConnected,  // before any flow
  kSignInNeeded,
  kKeychainLocked,
  kWaitingNetwork,
  kCaptivePortal,
  kTrustedNetwork,  // inside the company's network: automatic mode makes no tunnel
  kRefreshing,
  kSigningIn,
  kWaitingBrowser,
  kFetchingTicket,
  kConnecting,  // the VPN user name in its placeholder
  kConnected,   // the VPN user name in its placeholder
  kConnectedExisting,
  kTunnelMayBeStale,
  kReconnectWait,  // the wait in whole seconds in its placeholder
  kTicketFailed,
  kSignInFailed,
  kSignInRequired,
  kDisconnecting,
  kDisconnectFailed,
  kReconnectFailed,
  kGatewayNotAllowed,
  kConnectFailed,  // the failure's short reason (failure_reason_text) in its placeholder
  kDisconnected,   // the end of a flow
};

// Why the last connect attempt failed, in the few words the status line
// gives after "● 连接失败:"; the full text goes beside it (ConnectFailure).
enum class FailureReason {
  kSignInUnreachable,
  kSignInServerError,  // it answered, but with no verdict (a 5xx, a page that is no answer)
  kSignInRefused,
  kSignInCancelled,
  kSignInTimedOut,
  kSignInUnavailable,  // neither the login window nor the browser could show it
  kSignInRequired,     // a silent attempt has no sign-in to use
  kSignInFailed,       // any other failure of the sign-in
  kTicketUnreachable,
  kTicketRefused,
  kTicketInvalid,
  kHelperUnreachable,
  kHelperRefused,
  kGatewayUnreachable,
  kCertificateMismatch,
  kGatewayRefused,  // the gateway did not accept the ticket
  kTunnelFailed,    // the tunnel program ended before the tunnel was up
  kNotAuthorized,   // the administrator's authentication for the direct tunnel
  kInternal,
};

std::string_view failure_reason_text(FailureReason reason);

// The last attempt's failure: kept from the failure until the next attempt
// starts or the user disconnects.
struct ConnectFailure {
  FailureReason reason = FailureReason::kInternal;
  std::string detail;  // the full text, as the log has it
  bool operator==(const ConnectFailure&) const = default;
};

// The shield and the actions that go together. A flow's working look is
// kWorking with the amber shield.
struct TrayLook {
  TrayIconKind icon = TrayIconKind::kDisconnected;
  TrayActions actions;
};

struct TrayStateRow {
  TrayStatus id = TrayStatus::kNotConnected;
  std::string_view state = {};   // the fixed English word, e.g. "connected"
  std::string_view prefix = {};  // the status text up to its placeholder, or all of it
  std::string_view suffix = {};  // after the placeholder; empty for texts without one
  bool has_placeholder = false;
  std::string_view placeholder = {};  // what the placeholder holds, for the man page
  TrayIconKind icon = TrayIconKind::kDisconnected;
  TrayActions actions;
  // Whether a tunnel is up in this state.
  bool connected = false;
  // Whether showing the state sets its shield and actions as well. Texts
  // said within a phase (the sign-in's steps within the working look, a
  // stop that may leave a tunnel running) leave the look in effect as it
  // is; their icon and actions above are those usually in effect then.
  bool own_look = true;

  TrayLook look() const { return {icon, actions}; }
};

class TrayStates {
 public:
  // Every row, in the order a connection goes through them.
  static std::span<const TrayStateRow> rows();

  // The row of a state.
  static const TrayStateRow& row(TrayStatus id);

  // The look of a connect flow at work: amber, only "断开" enabled.
  static constexpr TrayLook kWorkingLook{TrayIconKind::kWorking, {false, true, false}};

  // The row of a state word; null for an unknown word.
  static const TrayStateRow* find(std::string_view state);

  // The status text of a row, with `value` in its placeholder.
  static std::string text(const TrayStateRow& row, std::string_view value = {});

  // The word the man page keeps for a status line a version does not know;
  // this one shows only the table's states.
  static constexpr std::string_view kUnknown = "unknown";
};

}  // namespace corvex
