// The connect flow: one run of attempts, from the first sign-in to the
// tunnel's last end.
//
// It signs in (silently with the stored refresh token, else in the login
// window when allowed), fetches a ticket, and has the tunnel run by the
// helper or, without one, directly (DirectTunnel). It sits in the tunnel's
// session for the tunnel's whole life, then asks its ReconnectPolicy
// whether to try again. A tunnel the helper already runs is adopted and
// watched instead. The system has its say through SystemEvents: no attempt
// starts by itself while no usable network exists or the machine sleeps, a
// tunnel whose network moved under it is started again at once, and sleep
// pauses it until resume brings it back. What happens without the user
// having asked is told in desktop notices. All tray changes go through
// TrayController's posting operations; nothing here touches the toolkit.
//
// The flow is what Connection starts for "连接" and automatic mode; the
// commands that stop it (Connection) reach it only through the connection
// flags, the cancel token it registers there, and SystemEvents.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/common/cancel_token.h"
#include "client/shell/connection_flags.h"
#include "client/shell/shell.h"
#include "client/tunnel/direct_tunnel.h"
#include "client/tunnel/reconnect.h"
#include "client/tunnel/sign_in_step.h"
#include "client/tunnel/system_events.h"

namespace corvex {

// What tests replace (the login window, the passing of time); the tray
// takes the standard ones.
struct ConnectionParts {
  using SignInFn = SignInStep::WindowFn;
  // Blocks the calling thread for the given time.
  using PauseFn = std::function<void(std::chrono::milliseconds)>;
  // Blocks until `stop` is cancelled or `time` has passed; true when it was
  // cancelled (at once when it already was).
  using WaitFn = std::function<bool(const CancelToken& stop, std::chrono::milliseconds time)>;

  // The sign-in in the login window; blocks the flow's thread until it ends
  // or `stop` is cancelled.
  SignInFn sign_in;
  // The waits between attempts, one second at a time (ReconnectPolicy).
  WaitStepFn retry_step;
  // The short pauses between the checks of a tunnel that is being stopped.
  PauseFn stop_check_pause;
  // The waits between the checks of a tunnel the flow found running.
  WaitFn wait;
  // How long reconnect waits for the old flow to end.
  std::chrono::milliseconds old_flow_limit = std::chrono::seconds(10);

  // SignIn::interactive and the real clock.
  static ConnectionParts standard();
};

class ConnectFlow {
 public:
  // While a tunnel the flow found running is shown, the helper is asked
  // whether it still runs at most this often; only then.
  static constexpr std::chrono::milliseconds kAdoptedCheckInterval = std::chrono::seconds(10);
  // Once a stop was asked for, it is asked this often for a while, so that
  // the flow ends soon after the tunnel has gone.
  static constexpr std::chrono::milliseconds kStopCheckInterval = std::chrono::milliseconds(250);
  static constexpr int kStopChecks = 40;

  // What the flow asks of the connection's commands while it runs.
  struct Commands {
    // A stop nobody asked for (Connection::stop_tunnel_unasked), from the
    // tunnel's session when its network moved.
    std::function<void()> stop_unasked;
    // One line of the direct tunnel's output (Connection::on_tunnel_line),
    // from the tunnel's watcher threads.
    std::function<void(std::string_view line, const std::string& username)> on_line;
  };

  ConnectFlow(ShellHandle shell, std::shared_ptr<ConnectionFlags> flags,
              std::shared_ptr<SystemEvents> system, std::shared_ptr<DirectTunnel> direct,
              ConnectionParts parts, Commands commands);

  // The flow, on the calling thread, returning when it has ended;
  // `interactive` allows the login window on its first attempt. It does
  // nothing but wake the running one's waits when another flow runs (the
  // connection flags say so).
  void run(bool interactive);

 private:
  ShellHandle shell_;
  std::shared_ptr<ConnectionFlags> flags_;
  std::shared_ptr<SystemEvents> system_;
  std::shared_ptr<DirectTunnel> direct_;
  ConnectionParts parts_;
  Commands commands_;
};

}  // namespace corvex
