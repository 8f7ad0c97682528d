#include "client/app/command_line.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "base/io.h"
#include "client/app/diagnostics.h"
#include "client/app/menu_handler.h"
#include "client/common/log.h"
#include "client/shell/gobject_ptr.h"
#include "client/shell/notifier.h"
#include "client/shell/settings.h"
#include "client/shell/tray.h"
#include "client/shell/tray_presence.h"
#include "client/shell/tray_view.h"

namespace corvex {
namespace {

using Command = CommandLine::Command;

// Who launched the start: Wayland's activation token or X11's start-up id,
// from the platform data GApplication hands over.
std::string activation_token(GApplicationCommandLine* command_line) {
  const GVariantPtr data(g_application_command_line_get_platform_data(command_line));
  if (!data) return {};
  std::string token;
  for (const char* key : {"activation-token", "desktop-startup-id"}) {
    const gchar* value = nullptr;
    if (g_variant_lookup(data.get(), key, "&s", &value) && value && *value) {
      token = value;
      break;
    }
  }
  return token;
}

void print(GApplicationCommandLine* command_line, const std::string& text) {
  g_application_command_line_print(command_line, "%s", text.c_str());
}

void print_error(GApplicationCommandLine* command_line, const std::string& text) {
  g_application_command_line_printerr(command_line, "%s", text.c_str());
}

// "连接" and "断开" as the menu offers them: only while enabled.
int choose(const ShellHandle& shell, GApplicationCommandLine* command_line, const char* id,
           const char* label) {
  const auto state = shell.tray_state();
  if (!state || !state->view) return 1;
  const TrayActions actions = state->view->actions();
  const bool enabled = std::string_view(id) == "connect" ? actions.connect : actions.disconnect;
  if (!enabled) {
    print_error(command_line,
                std::string("“") + label + "”现在不可用: " + state->view->status() + "\n");
    return 1;
  }
  on_menu_event(shell, id);
  return 0;
}

// Where no tray shows the icon, a closed window leaves nothing on screen
// while the program, and perhaps a tunnel, runs on: the first close says so,
// once.
std::function<void()> still_running_notice(const ShellHandle& shell) {
  auto told = std::make_shared<bool>(false);
  return [shell, told] {
    const auto state = shell.tray_state();
    if (!state || !state->presence || state->presence->shown() || *told) return;
    *told = true;
    Notifier::still_running();
  };
}

}  // namespace

CommandLine::Parsed CommandLine::parse(const std::vector<std::string>& arguments) {
  Parsed parsed;
  const auto set = [&parsed](Command command) {
    if (parsed.command != Command::kShow && parsed.command != command) {
      parsed.command = Command::kInvalid;
      parsed.error = "只能给一个命令";
      return false;
    }
    parsed.command = command;
    return true;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--status") {
      if (!set(Command::kStatus)) return parsed;
    } else if (argument == "--json") {
      parsed.json = true;
    } else if (argument == "--connect") {
      if (!set(Command::kConnect)) return parsed;
    } else if (argument == "--disconnect") {
      if (!set(Command::kDisconnect)) return parsed;
    } else if (argument == "--diagnostics" || argument.starts_with("--diagnostics=")) {
      if (!set(Command::kDiagnostics)) return parsed;
      if (argument.size() > 13) {
        parsed.file = argument.substr(14);
      } else if (i + 1 < arguments.size()) {
        parsed.file = arguments[++i];
      }
      if (parsed.file.empty()) {
        parsed.command = Command::kInvalid;
        parsed.error = "--diagnostics 需要一个文件名";
        return parsed;
      }
    } else if (argument == "--help" || argument == "-h") {
      if (!set(Command::kHelp)) return parsed;
    }
  }
  if (parsed.json && parsed.command != Command::kStatus) {
    parsed.command = Command::kInvalid;
    parsed.error = "--json 只配合 --status";
  }
  return parsed;
}

std::optional<int> CommandLine::run_client(int argc, char** argv, const char* application_id) {
  const Parsed parsed = parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  switch (parsed.command) {
    case Command::kShow:
      return std::nullopt;
    case Command::kHelp:
      (void)write_all(STDOUT_FILENO, kUsage);
      return 0;
    case Command::kInvalid:
      (void)write_all(STDERR_FILENO, "corvex: " + parsed.error + "\n" + kUsage);
      return 2;
    default:
      break;
  }
  // Only asks: a launcher never becomes the running instance, so no tray
  // starts here, and a name nobody owns means none runs.
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  bool running = false;
  if (bus) {
    const GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", application_id), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (reply) {
      gboolean owned = FALSE;
      g_variant_get(reply.get(), "(b)", &owned);
      running = owned;
    }
  }
  if (!running) {
    (void)write_all(STDERR_FILENO, kNotRunning);
    return 1;
  }
  // The running instance's answer is printed as it comes, in UTF-8 like
  // the tray, whatever the terminal's locale (g_print would convert it).
  g_set_print_handler([](const gchar* text) { (void)write_all(STDOUT_FILENO, text); });
  g_set_printerr_handler([](const gchar* text) { (void)write_all(STDERR_FILENO, text); });
  GObjectPtr<GApplication> launcher(g_application_new(
      application_id, static_cast<GApplicationFlags>(G_APPLICATION_IS_LAUNCHER |
                                                     G_APPLICATION_HANDLES_COMMAND_LINE)));
  return g_application_run(launcher.get(), argc, argv);
}

void CommandLine::show_window(const ShellHandle& shell, const std::string& activation_token) {
  const auto desktop = shell.desktop();
  const auto state = shell.tray_state();
  if (!desktop || !state) return;
  StatusWindowSpec spec;
  spec.view = state->view;
  spec.on_choice = [shell](const std::string& id) { on_menu_event(shell, id); };
  spec.on_export = [shell](const std::string& file) {
    Diagnostics::export_to(shell, file, [](Status) {});
  };
  spec.activation_token = activation_token;
  spec.on_close = still_running_notice(shell);
  desktop->show_status_window(spec);
}

int CommandLine::answer(const ShellHandle& shell, GApplicationCommandLine* command_line) {
  int argc = 0;
  const CHandle<gchar*, g_strfreev> argv(
      g_application_command_line_get_arguments(command_line, &argc));
  const std::vector<std::string> arguments(argv.get() + std::min(argc, 1), argv.get() + argc);
  const Parsed parsed = parse(arguments);
  const auto state = shell.tray_state();
  int status = 0;
  switch (parsed.command) {
    case Command::kShow:
      log_info("已有实例在运行,显示状态窗口");
      show_window(shell, activation_token(command_line));
      break;
    case Command::kHelp:
      print(command_line, kUsage);
      break;
    case Command::kInvalid:
      print_error(command_line, "corvex: " + parsed.error + "\n" + kUsage);
      status = 2;
      break;
    case Command::kStatus:
      if (!state || !state->view) {
        status = 1;
        break;
      }
      print(command_line, parsed.json
                              ? status_json(*state->view, Settings::load().auto_connect) + "\n"
                              : status_text(*state->view));
      break;
    case Command::kConnect:
      status = choose(shell, command_line, "connect", "连接");
      break;
    case Command::kDisconnect:
      status = choose(shell, command_line, "disconnect", "断开");
      break;
    case Command::kDiagnostics: {
      std::filesystem::path file = parsed.file;
      if (file.is_relative()) {
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        file = std::filesystem::path(cwd ? cwd : "/") / file;
      }
      // The start waits for its answer until the command line is let go,
      // which is when the file is written.
      std::shared_ptr<GApplicationCommandLine> held(ref_object(command_line));
      Diagnostics::export_to(shell, file, [held, file](Status written) {
        if (written) {
          print(held.get(), "诊断信息已写入 " + file.string() + "\n");
        } else {
          print_error(held.get(), "导出诊断信息失败: " + written.error() + "\n");
          g_application_command_line_set_exit_status(held.get(), 1);
        }
      });
      break;
    }
  }
  return status;
}

}  // namespace corvex
