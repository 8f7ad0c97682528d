#include "client/app/command_line.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "base/io.h"
#include "client/app/diagnostics.h"
#include "client/common/log.h"
#include "client/shell/gobject_ptr.h"
#include "client/shell/notifier.h"
#include "client/shell/settings.h"
#include "client/shell/tray.h"
#include "client/shell/tray_entries.h"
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
  // The first non-empty value wins, so the Wayland token is preferred when both keys are present.
  // "&s" borrows the text from `data`, which is why it is copied into `token` before the variant
  // is released.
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
  // The text goes through "%s" because a percent sign in it, in a file name for example, would
  // otherwise be read as a format directive.
  g_application_command_line_print(command_line, "%s", text.c_str());
}

void print_error(GApplicationCommandLine* command_line, const std::string& text) {
  g_application_command_line_printerr(command_line, "%s", text.c_str());
}

// "连接" and "断开" as the menu offers them: only while enabled.
int choose(const ShellHandle& shell, const TrayController::MenuHandler& menu,
           GApplicationCommandLine* command_line, TrayEntry entry) {
  const auto state = shell.tray_state();
  if (!state || !state->view) return 1;
  const TrayActions actions = state->view->actions();
  const bool enabled = entry == TrayEntry::kConnect ? actions.connect : actions.disconnect;
  const TrayEntryRow& row = TrayEntries::row(entry);
  if (!enabled) {
    print_error(command_line,
                std::string("“") + row.label + "”现在不可用: " + state->view->status() + "\n");
    return 1;
  }
  menu(row.id);
  return 0;
}

// `--connect --wait`: the start's answer is held until the attempt that
// "连接" began has connected (0, the status line on standard output) or
// failed (1, the status line and the failure's text on standard error). The
// view is read as it changes, on the UI thread; nothing waits or polls.
void wait_for_outcome(const ShellHandle& shell, GApplicationCommandLine* command_line) {
  const auto state = shell.tray_state();
  if (!state || !state->view) return;
  std::shared_ptr<GApplicationCommandLine> held(ref_object(command_line));
  const std::weak_ptr<TrayView> weak = state->view;
  // Only what follows the choice counts: the failure shown before it is the
  // last attempt's, and the plain end before it is no answer.
  struct Seen {
    bool cleared = false;  // the last attempt's failure has gone (a new attempt began)
    bool working = false;  // the flow's working look has come
  };
  auto seen = std::make_shared<Seen>();
  seen->cleared = !state->view->failure();
  state->view->watch([held, weak, seen] {
    const auto view = weak.lock();
    if (!view) return true;
    const TrayStateRow* row = view->row();
    if (row && row->connected) {
      print(held.get(), view->status() + "\n");
      g_application_command_line_set_exit_status(held.get(), 0);
      return true;
    }
    if (!view->failure()) seen->cleared = true;
    if (!view->actions().connect) seen->working = true;
    // The failure is told once the flow has said what follows it: the
    // failed state, the wait before the next attempt, or its own end.
    const bool failed = seen->cleared && view->failure() && row && row->own_look &&
                        row->id != TrayStatus::kWaitingBrowser;
    // A flow that ended without a failure of its own (a disconnect, a
    // gateway the organisation does not allow). A locked keychain is no
    // end: the flow waits for its unlock, which the user was asked for.
    const bool ended =
        seen->working && row &&
        (row->id == TrayStatus::kDisconnected || row->id == TrayStatus::kGatewayNotAllowed) &&
        view->actions() == TrayActions{true, false, false};
    if (!failed && !ended) return false;
    std::string text = view->status() + "\n";
    if (view->failure()) text += "原因: " + view->failure()->detail + "\n";
    print_error(held.get(), text);
    g_application_command_line_set_exit_status(held.get(), 1);
    return true;
  });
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
  const auto invalid = [&parsed](std::string why) {
    parsed.command = Command::kInvalid;
    parsed.error = std::move(why);
    return parsed;
  };
  const auto set = [&parsed](Command command) {
    if (parsed.command != Command::kShow && parsed.command != command) return false;
    parsed.command = command;
    return true;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    bool one_command = true;
    if (argument == "--status") {
      one_command = set(Command::kStatus);
    } else if (argument == "--json") {
      parsed.json = true;
    } else if (argument == "--wait") {
      parsed.wait = true;
    } else if (argument == "--connect") {
      one_command = set(Command::kConnect);
    } else if (argument == "--disconnect") {
      one_command = set(Command::kDisconnect);
    } else if (argument == "--diagnostics" || argument.starts_with("--diagnostics=")) {
      one_command = set(Command::kDiagnostics);
      if (argument.size() > 13) {
        parsed.file = argument.substr(14);
      } else if (i + 1 < arguments.size()) {
        parsed.file = arguments[++i];
      }
      if (one_command && parsed.file.empty()) return invalid("--diagnostics 需要一个文件名");
    } else if (argument == "--help" || argument == "-h") {
      one_command = set(Command::kHelp);
    } else if (argument == "--version") {
      one_command = set(Command::kVersion);
    } else if (argument.starts_with("-")) {
      return invalid("未知选项: " + argument);
    } else {
      return invalid("多余的参数: " + argument);
    }
    if (!one_command) return invalid("只能给一个命令");
  }
  if (parsed.json && parsed.command != Command::kStatus) return invalid("--json 只配合 --status");
  if (parsed.wait && parsed.command != Command::kConnect) return invalid("--wait 只配合 --connect");
  return parsed;
}

std::optional<int> CommandLine::run_client(int argc, char** argv, const char* application_id) {
  const Parsed parsed = parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  switch (parsed.command) {
    case Command::kShow:
      return std::nullopt;
    case Command::kHelp:
      (void)write_all(STDOUT_FILENO, kHelp);
      return 0;
    case Command::kVersion:
      (void)write_all(STDOUT_FILENO, kVersionText);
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

void CommandLine::show_window(const ShellHandle& shell, const TrayController::MenuHandler& menu,
                              const std::string& activation_token) {
  const auto desktop = shell.desktop();
  const auto state = shell.tray_state();
  if (!desktop || !state) return;
  StatusWindowSpec spec;
  spec.view = state->view;
  spec.on_choice = [menu](const std::string& id) { menu(id); };
  spec.on_export = [shell](const std::string& file, std::function<void(Status)> done) {
    Diagnostics::export_to(shell, file, std::move(done));
  };
  spec.activation_token = activation_token;
  spec.on_close = still_running_notice(shell);
  desktop->show_status_window(spec);
}

int CommandLine::answer(const ShellHandle& shell, const TrayController::MenuHandler& menu,
                        GApplicationCommandLine* command_line) {
  int argc = 0;
  const GStrvPtr argv(g_application_command_line_get_arguments(command_line, &argc));
  const std::vector<std::string> arguments(argv.get() + std::min(argc, 1), argv.get() + argc);
  const Parsed parsed = parse(arguments);
  const auto state = shell.tray_state();
  int status = 0;
  switch (parsed.command) {
    case Command::kShow:
      log_info("已有实例在运行,显示状态窗口");
      show_window(shell, menu, activation_token(command_line));
      break;
    case Command::kHelp:
      print(command_line, kHelp);
      break;
    case Command::kVersion:
      print(command_line, kVersionText);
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
      status = choose(shell, menu, command_line, TrayEntry::kConnect);
      if (status == 0 && parsed.wait) wait_for_outcome(shell, command_line);
      break;
    case Command::kDisconnect:
      status = choose(shell, menu, command_line, TrayEntry::kDisconnect);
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
