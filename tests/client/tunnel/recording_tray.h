// The tray as the connection code sees it, without a display: a real
// ShellHandle whose UI thread is a GLib main loop on a thread of the
// fixture, a registered TrayState whose items, and a desktop whose tray
// icon, note every change the posting operations apply, in the order they
// are applied there.
//
// Entries read "status <text>", "actions <on|off> <on|off> <on|off>" (the
// items connect, disconnect, reconnect as one look of TrayController::show
// applies them), "icon <Disconnected|Connected|Working>", "portal
// shown|hidden" (the captive portal's entry, when it changes), and "window
// <label> opened|closed" (the desktop's web windows, which show nothing).
// The TrayState holds a TrayView too, as the program's does, for what
// `corvex --status --json` would print (status_json()).
#pragma once

#include <glib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/shell/shell.h"
#include "client/shell/tray_state.h"
#include "client/shell/tray_states.h"

namespace corvex::test {

// Expected entries, for building expectations.
std::string status(const std::string& text);
std::string actions(bool connect, bool disconnect, bool reconnect);
std::string icon(TrayIconKind kind);
// The flow's working look (actions off on off, amber icon), the connected
// look for `user` (TrayStatus::kConnected), and the end of a flow.
std::vector<std::string> working();
std::vector<std::string> connected(const std::string& user);
std::vector<std::string> ended();
// The end of a flow whose last attempt failed for `reason` (its short text).
std::vector<std::string> failed(const std::string& reason);
// Concatenates groups of entries.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> groups);

class RecordingTray {
 public:
  RecordingTray();
  ~RecordingTray();
  RecordingTray(const RecordingTray&) = delete;
  RecordingTray& operator=(const RecordingTray&) = delete;

  const ShellHandle& shell() const { return shell_; }
  const TrayState& state() const { return *state_; }
  // Every entry applied so far, after everything posted before this call
  // (from any thread that posted before the caller looked) has been applied.
  std::vector<std::string> entries();

  // Waits until `entry` has been applied `count` times; false after the
  // helper fixture's wait limit.
  bool wait_for(const std::string& entry, int count = 1);

  // Waits until the connected look has been applied whole `count` times
  // (its last entry, the green icon, has come).
  bool wait_connected(int count = 1) { return wait_for(icon(TrayIconKind::kConnected), count); }

  // The failure the view keeps for the status window and `--status`, once
  // everything posted before has been applied.
  std::optional<ConnectFailure> failure();

  // Runs `task` on the UI thread and returns once it has run.
  void on_ui(std::function<void()> task);

  // The view as `corvex --status --json` prints it, after everything posted
  // before this call has been applied.
  std::string status_json();

 private:
  struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> raw;  // one entry per item operation
    void add(std::string entry);
    std::vector<std::string> entries();  // raw with each set_actions triple joined
  };
  class Item;
  class Desktop;

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<corvex::Desktop> desktop_;
  ShellHandle shell_;
  std::shared_ptr<TrayState> state_;
  GMainLoop* loop_;
  std::thread ui_;
};

}  // namespace corvex::test
