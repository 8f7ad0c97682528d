// The connection commands of the tray: connect, disconnect, reconnect, the
// stop on quit, and the automatic start-up decision.
//
// A connect flow runs on a detached worker thread of its own, one at a time
// (the `flow_active` flag of the registered TrayState): it signs in
// (silently with the stored refresh token, else in the login window when
// allowed), fetches a ticket, and has the tunnel run by the helper or,
// without one, directly (DirectTunnel). It sits in the tunnel's session for
// the tunnel's whole life, then asks its ReconnectPolicy whether to try
// again. Disconnect, reconnect and quit set `stop_requested` and stop the
// tunnel from other threads. All tray changes go through TrayController's
// posting operations; nothing here touches the toolkit.
//
// `parts` holds what tests replace (the login window, the passing of time);
// the tray passes nothing and gets the real ones.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/shell/shell.h"
#include "client/signin/token_client.h"
#include "client/tunnel/endpoints.h"
#include "client/tunnel/reconnect.h"
#include "protocol/result.h"

namespace corvex {

struct ConnectionParts {
  using SignInFn = std::function<Result<TokenSet>(const ShellHandle&, const EndpointConfig&)>;

  // The sign-in in the login window; blocks the flow's thread.
  SignInFn sign_in;
  // The waits between attempts (one second at a time) and reconnect's pause.
  SleepFn sleep;

  // SignIn::interactive and a real sleep.
  static ConnectionParts standard();
};

class ConnectionManager {
 public:
  // Starts a connect flow on a new detached thread and returns at once;
  // `interactive` allows the login window on the flow's first attempt (menu
  // "连接"), automatic start-up passes false.
  static void start_connect(const ShellHandle& shell, bool interactive,
                            const ConnectionParts& parts = ConnectionParts::standard());

  // The flow itself, on the calling thread, returning when it has ended. It
  // does nothing when no TrayState is registered or another flow runs.
  static void run_flow(const ShellHandle& shell, bool interactive,
                       const ConnectionParts& parts = ConnectionParts::standard());

  // Menu "断开", on the UI thread: sets stop_requested, shows "● 断开中…"
  // and stops the tunnel on a new thread.
  static void disconnect(const ShellHandle& shell);

  // Menu "重连", on the UI thread: a new thread sets stop_requested, stops
  // the tunnel, pauses 1.5 s and starts an interactive flow (dropped, like
  // any second flow, if the old one still runs).
  static void reconnect(const ShellHandle& shell, const ConnectionParts& parts = ConnectionParts::standard());

  // Menu "退出", on the UI thread, before the process exits: sets
  // stop_requested and stops the tunnel on the calling thread.
  static void shutdown(const ShellHandle& shell);

  // Stops whatever tunnel runs: asks the helper, or, when no helper can be
  // reached, runs the direct tunnel's stop command. Blocking.
  static void stop_tunnel();

  // Start-up with automatic mode on (the caller checks the setting), on the
  // UI thread after the tray is built: with a stored refresh token starts a
  // non-interactive flow, otherwise says that one manual sign-in is needed.
  static void auto_start(const ShellHandle& shell, const ConnectionParts& parts = ConnectionParts::standard());

  // One line of tunnel output: echoed as "[openfortivpn] …"; a line holding
  // "Tunnel is up" marks the tunnel connected, every time it comes.
  static void on_tunnel_line(const ShellHandle& shell, std::string_view line, const std::string& username);

  // "● 已连接:{username}", actions off, on, on, the green icon.
  static void mark_connected(const ShellHandle& shell, const std::string& username);
};

}  // namespace corvex
