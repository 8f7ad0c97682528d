// The connection: the tray's connection commands (connect, disconnect,
// reconnect, the stop on quit, the automatic start-up decision, sleep and
// resume) over the one set of parts they share.
//
// Built once by the set-up step, which hands it everything it works with:
// the shell, the tray's connection flags, the system's events, the direct
// tunnel and the parts tests replace. The menu's handler, the sleep watch
// and the command line hold it; nothing fetches it.
//
// A connect flow (ConnectFlow) runs on a detached worker thread of its
// own, one at a time (the connection flags). Disconnect, reconnect and quit
// ask the flow to stop, which cancels a sign-in or a ticket request under
// way at once, and stop the tunnel from other threads. Workers keep the
// connection alive for as long as they run, so it is always owned by a
// shared pointer (create).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/shell/connection_flags.h"
#include "client/shell/shell.h"
#include "client/tunnel/direct_tunnel.h"
#include "client/tunnel/flow.h"
#include "client/tunnel/sleep_watch.h"
#include "client/tunnel/system_events.h"

namespace corvex {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static std::shared_ptr<Connection> create(ShellHandle shell,
                                            std::shared_ptr<ConnectionFlags> flags,
                                            std::shared_ptr<SystemEvents> system,
                                            std::shared_ptr<DirectTunnel> direct,
                                            ConnectionParts parts = ConnectionParts::standard());
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SystemEvents& system() const { return *system_; }

  // Starts a connect flow on a new detached thread and returns at once;
  // `interactive` allows the login window on the flow's first attempt (menu
  // "连接"), automatic start-up passes false.
  void start_connect(bool interactive);

  // The flow itself (ConnectFlow::run), on the calling thread, returning
  // when it has ended.
  void run_flow(bool interactive);

  // Menu "断开", on the UI thread: asks the flow to stop, shows "● 断开中…"
  // and stops the tunnel on a new thread. A stop that is not confirmed shows
  // "● 断开失败" and logs why.
  void disconnect();

  // Menu "重连", on the UI thread: a new thread asks the flow to stop, stops
  // the tunnel, waits for the old flow to end (at most `old_flow_limit`) and
  // starts an interactive flow; if the old one does not end in time, it says
  // so instead.
  void reconnect();

  // Menu "退出", on the UI thread, before the process exits: asks the flow to
  // stop and stops the tunnel on the calling thread, which a helper that
  // does not answer holds up for at most kRequestTimeLimit per step; a stop
  // that is not confirmed is logged, and the program exits anyway.
  void shutdown();

  // Stops whatever tunnel runs: asks the helper when one is installed, and
  // stops the tunnel this process started directly, if one runs. Blocking.
  // The error says why a stop was not confirmed.
  Status stop_tunnel();

  // A stop nobody asked for (the network moved, the machine goes to sleep):
  // the helper's tunnel is stopped as stop_tunnel does; a tunnel this
  // process started directly is left alone, since stopping it takes the
  // administrator's password and nobody asked for a dialog. The user is
  // told once per tunnel, in a notice and the status line, that it may no
  // longer work and that "重连" asks for the password. True when the
  // tunnel was left so.
  bool stop_tunnel_unasked();

  // Start-up with automatic mode on (the caller checks the setting), on the
  // UI thread after the tray is built: with a stored refresh token starts a
  // non-interactive flow, otherwise says that one manual sign-in is needed.
  void auto_start();

  // The machine is about to sleep (UI thread): no tunnel may start until
  // after_resume, the running one is stopped as "断开" stops it but without
  // asking the flow to end, and `lock` is let go once its session has ended,
  // or after logind's own delay limit (SleepLock::hold_limit), whichever
  // comes first. With nothing running, or only a tunnel that cannot be
  // stopped without a dialog, at once.
  void before_sleep(SleepLock lock);
  // The machine has woken (UI thread): a flow that waits brings the tunnel
  // back once the network is usable; without automatic mode it has ended.
  void after_resume();

  // One line of tunnel output: handed to the running tunnel session when
  // there is one (the direct tunnel's lines come this way); otherwise echoed
  // as "[openfortivpn] …", and openfortivpn's line that the tunnel is up
  // (protocol::is_tunnel_up_line, the whole line) shows the tunnel
  // connected (TrayStatus::kConnected), every time it comes.
  void on_tunnel_line(std::string_view line, const std::string& username);

 private:
  Connection(ShellHandle shell, std::shared_ptr<ConnectionFlags> flags,
             std::shared_ptr<SystemEvents> system, std::shared_ptr<DirectTunnel> direct,
             ConnectionParts parts);
  ConnectFlow flow();

  const ShellHandle shell_;
  const std::shared_ptr<ConnectionFlags> flags_;
  const std::shared_ptr<SystemEvents> system_;
  const std::shared_ptr<DirectTunnel> direct_;
  const ConnectionParts parts_;
};

}  // namespace corvex
