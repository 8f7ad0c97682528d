// Desktop notifications for what happens to the tunnel without the user
// having asked for it, through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus).
//
// Fire-and-forget from any thread: each call sends one Notify message and
// waits for nothing. Without a session bus or a notification service the
// message goes nowhere, and nothing is reported. The callers decide when a
// notice is due (never for the user's own connect, disconnect or quit).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace corvex {

class Notifier {
 public:
  static constexpr char kAppName[] = "Corvex";

  // The notices of one connect flow share one id, so that each replaces the
  // one before instead of piling up. It starts at 0 (a new notice); the
  // service's answer to the first notice fills it in. With an id the call
  // waits for that answer (at most kReplyLimit); without one it waits for
  // nothing.
  using NoticeId = std::atomic<std::uint32_t>;
  static constexpr int kReplyLimitMs = 2000;

  // A tunnel that was up has ended without anyone asking; says whether
  // automatic mode will bring it back.
  static void tunnel_dropped(bool will_reconnect, NoticeId* id = nullptr);
  // The network moved under the tunnel and the client is starting it again.
  static void network_moved(NoticeId* id = nullptr);
  // The tunnel is up again after such a drop or move. The user name comes
  // from the ticket service and is shown as text, never as markup.
  static void tunnel_back(const std::string& username, NoticeId* id = nullptr);
  // The network wants a sign-in on its own page (a captive portal) first.
  static void captive_portal(NoticeId* id = nullptr);
  // The tunnel is up once the portal let the network through.
  static void connected_after_portal(const std::string& username, NoticeId* id = nullptr);
  // Automatic mode cannot sign in by itself until the user signs in once.
  static void sign_in_needed();
  // The gateway showed a certificate that is not the pinned one.
  static void certificate_mismatch(NoticeId* id = nullptr);
  // A tunnel started without the helper was not stopped when it should have
  // been (network move, sleep): it may no longer work, and 重连 will ask for
  // the administrator's password.
  static void direct_tunnel_may_be_dead();
  // A newer release is out that IT or the system's updates will install;
  // `text` says which.
  static void update_published(const std::string& text);
  // No keychain could keep the sign-in: automatic mode was switched off.
  static void keychain_unavailable();
  // The status window was closed where no tray shows the icon: the program
  // (and any tunnel) runs on with nothing on screen.
  static void still_running();
};

}  // namespace corvex
