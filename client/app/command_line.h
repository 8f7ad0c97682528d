// The command line of corvex: a plain start runs the tray, or, when one runs
// already, shows its status window; the options below ask the running
// instance over the session bus and never start a tray.
//
//   --status [--json]   print the status line (and the connection's details)
//   --connect           what the menu's "连接" does
//   --disconnect        what the menu's "断开" does
//   --diagnostics FILE  write the diagnostics to FILE
//
// Without a running instance they print "corvex 未运行" on standard error
// and exit 1.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "client/shell/shell.h"

namespace corvex {

class CommandLine {
 public:
  enum class Command { kShow, kStatus, kConnect, kDisconnect, kDiagnostics, kHelp, kInvalid };
  struct Parsed {
    Command command = Command::kShow;
    bool json = false;
    std::string file;   // --diagnostics
    std::string error;  // Invalid: why
  };

  // `arguments` without the program's name. Anything that is not one of the
  // options (a launcher's file or URL, say) is a plain start.
  static Parsed parse(const std::vector<std::string>& arguments);

  static constexpr char kUsage[] =
      "用法: corvex [--status [--json] | --connect | --disconnect | --diagnostics 文件]\n";
  static constexpr char kNotRunning[] = "corvex 未运行\n";

  // In a start that asks the running instance, which owns `application_id`
  // on the session bus: the exit status, or nullopt when `argv` is a plain
  // start (the caller then starts the tray or hands over as before).
  static std::optional<int> run_client(int argc, char** argv, const char* application_id);

  // In the running instance: answers a later start's command line and
  // gives its exit status. The command line is kept until the answer is
  // complete (the diagnostics are written on a worker).
  static int answer(const ShellHandle& shell, GApplicationCommandLine* command_line);

  // Shows and raises the status window.
  static void show_window(const ShellHandle& shell, const std::string& activation_token);
};

}  // namespace corvex
