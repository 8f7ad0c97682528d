// The connection commands of the tray: connect, disconnect, reconnect, the
// stop on quit, and the automatic start-up decision.
//
// Every entry point returns at once except `shutdown`, which blocks the UI
// thread until the tunnel is stopped. The work runs on detached worker
// threads that change the tray only through TrayController's posting
// operations; the two connection flags live in the registered TrayState.
#pragma once

#include "client/shell/shell.h"

namespace corvex {

class ConnectionManager {
 public:
  // Starts a connect flow on a new worker thread; `interactive` allows the
  // login window (menu "连接"), automatic start-up passes false.
  static void start_connect(const ShellHandle& shell, bool interactive);
  // Menu "断开", on the UI thread.
  static void disconnect(const ShellHandle& shell);
  // Menu "重连", on the UI thread.
  static void reconnect(const ShellHandle& shell);
  // Menu "退出", on the UI thread, before the process exits: sets
  // stop_requested and stops the tunnel on the calling thread.
  static void shutdown(const ShellHandle& shell);
  // Start-up in automatic mode, on the UI thread after the tray is built:
  // with a stored refresh token starts a non-interactive flow, otherwise
  // says that one manual sign-in is needed.
  static void auto_start(const ShellHandle& shell);
};

}  // namespace corvex
