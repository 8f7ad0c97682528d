// The connection commands of the tray: connect, disconnect, reconnect, the
// stop on quit, and the automatic start-up decision.
//
// A connect flow runs on a detached worker thread of its own, one at a time
// (the ConnectionFlags of the registered TrayState): it signs in (silently
// with the stored refresh token, else in the login window when allowed),
// fetches a ticket, and has the tunnel run by the helper or, without one,
// directly (DirectTunnel). It sits in the tunnel's session for the tunnel's
// whole life, then asks its ReconnectPolicy whether to try again. A tunnel
// the helper already runs is adopted and watched instead. Disconnect,
// reconnect and quit ask the flow to stop, which cancels a sign-in or a
// ticket request under way at once, and stop the tunnel from other threads.
// The system has its say through SystemEvents, which the set-up step
// registers with the shell (ShellHandle::register_record): no attempt
// starts by itself while no usable network exists or the machine sleeps, a
// tunnel whose network moved under it is started again at once, and sleep
// stops the tunnel (a pause, not a stop request) until resume brings it back.
// What happens without the user having asked is told in desktop notices.
// All tray changes go through TrayController's posting operations; nothing
// here touches the toolkit.
//
// The sign-in step itself is SignInStep's.
//
// `parts` holds what tests replace (the login window, the passing of time);
// the tray passes nothing and gets the real ones.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/common/cancel_token.h"
#include "client/common/endpoints.h"
#include "client/shell/shell.h"
#include "client/signin/token_client.h"
#include "client/tunnel/reconnect.h"
#include "client/tunnel/sign_in_step.h"
#include "client/tunnel/sleep_watch.h"

namespace corvex {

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

class ConnectionManager {
 public:
  // While a tunnel the flow found running is shown, the helper is asked
  // whether it still runs at most this often; only then.
  static constexpr std::chrono::milliseconds kAdoptedCheckInterval = std::chrono::seconds(10);
  // Once a stop was asked for, it is asked this often for a while, so that
  // the flow ends soon after the tunnel has gone.
  static constexpr std::chrono::milliseconds kStopCheckInterval = std::chrono::milliseconds(250);
  static constexpr int kStopChecks = 40;

  // Starts a connect flow on a new detached thread and returns at once;
  // `interactive` allows the login window on the flow's first attempt (menu
  // "连接"), automatic start-up passes false.
  static void start_connect(const ShellHandle& shell, bool interactive,
                            const ConnectionParts& parts = ConnectionParts::standard());

  // The flow itself, on the calling thread, returning when it has ended. It
  // does nothing when no TrayState is registered or another flow runs.
  static void run_flow(const ShellHandle& shell, bool interactive,
                       const ConnectionParts& parts = ConnectionParts::standard());

  // Menu "断开", on the UI thread: asks the flow to stop, shows "● 断开中…"
  // and stops the tunnel on a new thread. A stop that is not confirmed shows
  // "● 断开失败" and logs why.
  static void disconnect(const ShellHandle& shell);

  // Menu "重连", on the UI thread: a new thread asks the flow to stop, stops
  // the tunnel, waits for the old flow to end (at most `old_flow_limit`) and
  // starts an interactive flow; if the old one does not end in time, it says
  // so instead.
  static void reconnect(const ShellHandle& shell,
                        const ConnectionParts& parts = ConnectionParts::standard());

  // Menu "退出", on the UI thread, before the process exits: asks the flow to
  // stop and stops the tunnel on the calling thread, which a helper that
  // does not answer holds up for at most kRequestTimeLimit per step; a stop
  // that is not confirmed is logged, and the program exits anyway.
  static void shutdown(const ShellHandle& shell);

  // Stops whatever tunnel runs: asks the helper when one is installed, and
  // stops the tunnel this process started directly, if one runs. Blocking.
  // The error says why a stop was not confirmed.
  static Status stop_tunnel();

  // A stop nobody asked for (the network moved, the machine goes to sleep):
  // the helper's tunnel is stopped as stop_tunnel does; a tunnel this
  // process started directly is left alone, since stopping it takes the
  // administrator's password and nobody asked for a dialog. The user is
  // told once per tunnel, in a notice and the status line, that it may no
  // longer work and that "重连" asks for the password. True when the
  // tunnel was left so.
  static bool stop_tunnel_unasked(const ShellHandle& shell);

  // Start-up with automatic mode on (the caller checks the setting), on the
  // UI thread after the tray is built: with a stored refresh token starts a
  // non-interactive flow, otherwise says that one manual sign-in is needed.
  static void auto_start(const ShellHandle& shell,
                         const ConnectionParts& parts = ConnectionParts::standard());

  // The machine is about to sleep (UI thread): no tunnel may start until
  // after_resume, the running one is stopped as "断开" stops it but without
  // asking the flow to end, and `lock` is let go once its session has ended,
  // or after logind's own delay limit (SleepLock::hold_limit), whichever
  // comes first. With nothing running, or only a tunnel that cannot be
  // stopped without a dialog, at once.
  static void before_sleep(const ShellHandle& shell, SleepLock lock);
  // The machine has woken (UI thread): a flow that waits brings the tunnel
  // back once the network is usable; without automatic mode it has ended.
  static void after_resume(const ShellHandle& shell);

  // One line of tunnel output: handed to the running tunnel session when
  // there is one (the direct tunnel's lines come this way); otherwise echoed
  // as "[openfortivpn] …", and openfortivpn's line that the tunnel is up
  // (protocol::is_tunnel_up_line, the whole line) shows the tunnel
  // connected (TrayStatus::kConnected), every time it comes.
  static void on_tunnel_line(const ShellHandle& shell, std::string_view line,
                             const std::string& username);
};

}  // namespace corvex
