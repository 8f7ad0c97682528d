// The running desktop shell as the rest of the client sees it.
//
// `ShellHandle` is a cheap copyable handle; every worker thread that needs the
// tray or a window keeps its own copy. Through it a thread finds the
// registered `TrayState`, posts closures to the UI thread and asks the shell
// to exit. The UI thread is the thread that runs the process's default GLib
// main context; posted closures run there in the order each thread posted
// them.
//
// `Desktop` is what the toolkit offers (menus, the tray icon, web windows,
// the end of the event loop). The GTK program implements it; the core only
// calls it from closures that run on the UI thread, so nothing here needs a
// display and the core's tests can supply their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/shell/tray_state.h"

namespace corvex {

struct MenuEntry {
  enum class Kind { kItem, kCheck, kSeparator };
  std::string id;  // empty for separators
  Kind kind = Kind::kItem;
  std::string label;
  bool enabled = true;
  bool checked = false;  // check items only
  int position = 0;      // place in the menu, from the top
  bool visible = true;   // hidden entries keep their place until shown
};

// The toolkit's menu, owned by whoever holds it (the tray icon, once created).
struct TrayMenu;

struct BuiltMenu {
  std::shared_ptr<TrayMenu> menu;
  // One per entry, in the order of the entries; null for separators.
  std::vector<std::shared_ptr<MenuItem>> items;
};

struct TrayIconSpec {
  std::string id;  // the icon is found again by it
  std::string tooltip;
  TrayIconKind initial = TrayIconKind::kDisconnected;
};

struct WebWindowSpec {
  std::string label;  // unique among the windows; found again by it
  std::string title;
  std::string url;  // loaded as an external page
  int width = 0;    // inner size in logical pixels
  int height = 0;
  // Optional: told why, just before `on_destroyed` runs, when the window
  // went without being closed by the user or by close_window (it could not
  // be shown after all, or what showed it failed).
  std::function<void(const std::string& why)> on_failure;
  // Optional: told just before `on_destroyed` runs when the window went
  // because the user asked for its sign-in in the web browser instead.
  std::function<void()> on_to_browser;
};

class TrayView;

// What the status window shows and where its choices go.
struct StatusWindowSpec {
  std::shared_ptr<TrayView> view;
  // The ids of the menu's entries ("connect", "disconnect", "reconnect",
  // "update", "quit"), as if chosen in the menu.
  std::function<void(const std::string& item_id)> on_choice;
  // "导出诊断信息…": the file the user chose, and what to tell of the
  // outcome (on the UI thread).
  std::function<void(const std::string& file, std::function<void(Status)> done)> on_export;
  // The activation token (Wayland) or start-up id (X11) of the start that
  // asked for the window, empty when there is none.
  std::string activation_token;
  // The user closed the window (which only hides it). The window keeps the
  // spec it was first shown with.
  std::function<void()> on_close;
};

// Every call on the UI thread only.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Creates the entries in the given order, then places them in the menu by
  // their positions. Nothing of the menu is shown until a tray icon takes it.
  virtual Result<BuiltMenu> build_menu(const std::vector<MenuEntry>& entries) = 0;

  // A tray icon with the menu, opening on left and right clicks alike.
  // `on_choice` runs on the UI thread with the id of every chosen enabled
  // entry; a check item's tick has already changed when it runs.
  virtual Status create_tray_icon(const TrayIconSpec& spec, std::shared_ptr<TrayMenu> menu,
                                  std::function<void(const std::string& item_id)> on_choice) = 0;

  // Shows the kind's embedded image on the tray icon `icon_id`; an unknown
  // id or any failure is ignored.
  virtual void set_tray_icon(std::string_view icon_id, TrayIconKind kind) = 0;
  // The text a tray host shows when the pointer rests on the icon.
  virtual void set_tray_tooltip(std::string_view /*icon_id*/, const std::string& /*text*/) {}

  // A window showing one web page, centred on the screen. An error when the
  // window is refused (the label is taken, the URL is not absolute, what
  // would show it cannot start) — then `on_destroyed` never runs. Otherwise
  // `on_destroyed` runs once, on the UI thread, when the window is gone,
  // whoever closed it or whatever ended it (see `spec.on_failure`). Pages
  // get no way to reach the program.
  virtual Status open_web_window(const WebWindowSpec& spec, std::function<void()> on_destroyed) = 0;

  // Closes the window with that label if there is one.
  virtual void close_window(std::string_view label) = 0;

  // Ends the event loop; the process then exits with `exit_code`.
  virtual void quit(int exit_code) = 0;

  // Shows the status window and raises it, creating it the first time.
  // Closing it only hides it.
  virtual void show_status_window(const StatusWindowSpec&) {}
  // Whether a system tray manager owns the screen's legacy tray selection
  // (_NET_SYSTEM_TRAY_S<n>), where the indicator goes without a watcher.
  virtual bool legacy_tray_present() { return false; }
  // Runs `changed` on the UI thread whenever a manager may have taken or
  // left that selection, for as long as the desktop lives; a later call
  // replaces the earlier one. Then legacy_tray_present() says which.
  virtual void watch_legacy_tray(std::function<void()> /*changed*/) {}
  // The toolkit's name and version, for the diagnostics.
  virtual std::string toolkit_version() { return {}; }
};

class ShellHandle {
 public:
  // A handle of no shell: posts are dropped and no TrayState is found.
  ShellHandle() = default;

  // A shell whose UI thread runs the default GLib main context. The handle
  // does not own the desktop: whoever runs the event loop does, and destroys
  // it on the UI thread.
  static ShellHandle create(std::weak_ptr<Desktop> desktop);

  // Runs `task` on the UI thread: at once when the caller is the UI thread,
  // otherwise queued behind everything this thread posted before. Returns
  // false (and drops the task) when the event loop has ended. An exception
  // thrown by the task is logged and goes no further.
  bool post(std::function<void()> task) const;

  bool on_ui_thread() const;

  // The registered state, or null before registration.
  std::shared_ptr<const TrayState> tray_state() const;
  // Once, by the set-up step on the UI thread; never replaced.
  void register_tray_state(std::shared_ptr<const TrayState> state) const;

  // UI thread only; null when there is no desktop (any more).
  std::shared_ptr<Desktop> desktop() const;

  // Asks the event loop to end; the process then exits with `exit_code`.
  void request_exit(int exit_code) const;

  // Marks the event loop as ended: later posts are dropped.
  void close() const;

 private:
  struct Context;
  explicit ShellHandle(std::shared_ptr<Context> context) : context_(std::move(context)) {}
  std::shared_ptr<Context> context_;
};

}  // namespace corvex
