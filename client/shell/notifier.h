// Desktop notifications for what happens to the tunnel without the user
// having asked for it, through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus).
//
// Fire-and-forget from any thread: each call sends one Notify message and
// waits for nothing. Without a session bus or a notification service the
// message goes nowhere, and nothing is reported. The callers decide when a
// notice is due (never for the user's own connect, disconnect or quit).
#pragma once

#include <string>

namespace corvex {

class Notifier {
 public:
  static constexpr char kAppName[] = "Corvex";

  // A tunnel that was up has ended without anyone asking; says whether
  // automatic mode will bring it back.
  static void tunnel_dropped(bool will_reconnect);
  // The tunnel is up again after such a drop.
  static void tunnel_back(const std::string& username);
  // Automatic mode cannot sign in by itself until the user signs in once.
  static void sign_in_needed();
  // The gateway showed a certificate that is not the pinned one.
  static void certificate_mismatch();
  // No keychain could keep the sign-in: automatic mode was switched off.
  static void keychain_unavailable();
};

}  // namespace corvex
