// The program's entry and life cycle.
//
// `run` builds the shell on GApplication: its fixed application id is the
// single-instance guard on the session bus (a second start hands its
// arguments and working directory to the running instance, which shows its
// status window or answers the command, and exits with the answer's status).
// The running instance performs `setup` once on the UI thread, is kept
// alive without any window, and ends with status 0 when the menu's "退出"
// asks the shell to exit. Closing windows never ends it.
//
// The Application that `setup` returns owns what the running instance is
// made of for the process's life: the one Connection, which the menu's
// handler, the sleep watch and the command line hold, and the watches that
// follow the network and /etc/corvex between flows.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/shell/organisation_watch.h"
#include "client/shell/shell.h"
#include "client/shell/tray.h"
#include "client/tunnel/connection.h"
#include "client/tunnel/network_watch.h"

namespace corvex {

class Application {
 public:
  static constexpr char kApplicationId[] = "org.corvex.Tray";
  static constexpr char kDescription[] = "corvex — 飞书身份的 FortiGate SSL VPN 客户端(桌面)";

  // The process entry; returns the exit status. A failure to build the shell
  // or to set up writes "构建 corvex 失败: …" to standard error and gives 1.
  static int run(int argc, char** argv);

  // Reads the settings, builds the menu, registers TrayState, builds the
  // connection, starts following the network and sleep, creates the tray
  // icon, decides on automatic connection and starts the periodic update
  // check, in that order. An error ends start-up.
  static Result<std::unique_ptr<Application>> setup(const ShellHandle& shell);

  // In the running instance, for every later start: shows the status
  // window, or answers the start's command (client/app/command_line.h).
  // The start's exit status.
  int on_second_instance(GApplicationCommandLine* command_line) const;

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

 private:
  Application(ShellHandle shell, std::shared_ptr<Connection> connection);

  ShellHandle shell_;
  std::shared_ptr<Connection> connection_;
  // The menu's commands over connection_, for the tray, the status window
  // and the command line alike.
  std::shared_ptr<const TrayController::MenuHandler> menu_;
  NetworkWatch::Subscription beacon_between_flows_;
  std::shared_ptr<OrganisationWatch> policy_;
};

}  // namespace corvex
