// The program's entry and life cycle.
//
// `run` builds the shell on GApplication: its fixed application id is the
// single-instance guard on the session bus (a second start hands its
// arguments and working directory to the running instance, which shows its
// status window or answers the command, and exits with the answer's status).
// The running instance performs `setup` once on the UI thread, is kept
// alive without any window, and ends with status 0 when the menu's "退出"
// asks the shell to exit. Closing windows never ends it.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "client/shell/shell.h"

namespace corvex {

class Application {
 public:
  static constexpr char kApplicationId[] = "org.corvex.Tray";
  static constexpr char kDescription[] = "corvex — 飞书身份的 FortiGate SSL VPN 客户端(桌面)";

  // The process entry; returns the exit status. A failure to build the shell
  // or to set up writes "构建 corvex 失败: …" to standard error and gives 1.
  static int run(int argc, char** argv);

  // Reads the settings, builds the menu, registers TrayState, starts
  // following the network and sleep, creates the tray icon, decides on
  // automatic connection and starts the periodic update check, in that
  // order. An error ends start-up.
  static Status setup(const ShellHandle& shell);

  // In the running instance, for every later start: shows the status
  // window, or answers the start's command (client/app/command_line.h).
  // The start's exit status.
  static int on_second_instance(const ShellHandle& shell, GApplicationCommandLine* command_line);
};

}  // namespace corvex
