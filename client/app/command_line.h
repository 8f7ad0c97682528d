// The command line of corvex: a plain start runs the tray, or, when one runs
// already, shows its status window; the options below ask the running
// instance over the session bus and never start a tray.
//
//   --status [--json]   print the status line (and the connection's details)
//   --connect [--wait]  what the menu's "连接" does; with --wait, until the
//                       attempt has connected or failed
//   --disconnect        what the menu's "断开" does
//   --diagnostics FILE  write the diagnostics to FILE
//
// Without a running instance they print "corvex 未运行" on standard error
// and exit 1. --help and --version answer by themselves. Anything else (an
// unknown option, an argument) prints the usage and exits 2; no tray
// starts for it.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "client/shell/shell.h"
#include "client/shell/tray.h"

namespace corvex {

class CommandLine {
 public:
  enum class Command {
    kShow,
    kStatus,
    kConnect,
    kDisconnect,
    kDiagnostics,
    kHelp,
    kVersion,
    kInvalid
  };
  struct Parsed {
    Command command = Command::kShow;
    bool json = false;
    bool wait = false;  // --connect --wait
    std::string file;   // --diagnostics
    std::string error;  // Invalid: why
  };

  // `arguments` without the program's name. Only no arguments at all are a
  // plain start.
  static Parsed parse(const std::vector<std::string>& arguments);

  static constexpr char kUsage[] =
      "用法: corvex [--status [--json] | --connect [--wait] | --disconnect | --diagnostics 文件 |\n"
      "             --help | --version]\n";
  static constexpr char kHelp[] =
      "用法: corvex [选项]\n"
      "不带选项: 启动托盘;已在运行时显示其状态窗口。\n"
      "以下选项询问本会话中运行的 corvex,从不启动托盘:\n"
      "  --status             显示状态行(失败时第二行为原因)和连接详情\n"
      "  --status --json      以 JSON 对象显示状态\n"
      "  --connect            连接,同菜单中的“连接”\n"
      "  --connect --wait     连接并等待结果:已连接时退出 0,失败时退出 1 并给出原因\n"
      "  --disconnect         断开,同菜单中的“断开”\n"
      "  --diagnostics 文件   把诊断信息写入该文件\n"
      "  --help               显示本帮助\n"
      "  --version            显示版本\n"
      "退出状态: 0 成功;1 失败(corvex 未运行、操作现在不可用、连接失败、写入失败);\n"
      "2 命令行有误。\n";
  static constexpr char kVersionText[] = "corvex " CORVEX_VERSION "\n";
  static constexpr char kNotRunning[] = "corvex 未运行\n";

  // In a start that asks the running instance, which owns `application_id`
  // on the session bus: the exit status, or nullopt when `argv` is a plain
  // start (the caller then starts the tray or hands over as before).
  static std::optional<int> run_client(int argc, char** argv, const char* application_id);

  // In the running instance: answers a later start's command line and
  // gives its exit status; --connect and --disconnect choose in `menu`, as
  // the tray's menu would. The command line is kept until the answer is
  // complete (the diagnostics are written on a worker).
  static int answer(const ShellHandle& shell, const TrayController::MenuHandler& menu,
                    GApplicationCommandLine* command_line);

  // Shows and raises the status window, whose buttons choose in `menu`.
  static void show_window(const ShellHandle& shell, const TrayController::MenuHandler& menu,
                          const std::string& activation_token);
};

}  // namespace corvex
