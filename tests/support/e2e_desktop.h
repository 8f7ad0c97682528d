// A desktop session with the real corvex in it, as its user and its tray
// host see it: private home and runtime folders, gnome-keyring as the Secret
// Service, a status-notifier watcher, the program started (and started
// again) with its output kept, its menu read and clicked over D-Bus, and
// every status text recorded. Runs inside `xvfb-run … dbus-run-session`.
//
// The program reads its endpoints from this process's environment when it
// starts (DemoStack::export_client_env sets them).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/desktop_session.h"
#include "tests/support/desktop_tray.h"
#include "tests/support/e2e_program.h"
#include "tests/support/e2e_tray.h"

namespace corvex::test {

class CorvexDesktop {
 public:
  struct Options {
    std::filesystem::path program;
    bool echo = false;                                  // the program's output also to ours
    std::function<void(const std::string&)> on_status;  // every status text, on another thread
  };

  explicit CorvexDesktop(Options options);
  ~CorvexDesktop();
  CorvexDesktop(const CorvexDesktop&) = delete;
  CorvexDesktop& operator=(const CorvexDesktop&) = delete;

  // Starts the program (a new one after the last has ended) and returns once
  // its tray is ready: the item is on the bus and the readiness line written.
  void start();

  CorvexProgram& program() { return *program_; }
  const TrayItemClient& tray() const { return *tray_; }
  const StatusRecorder& statuses() const { return *statuses_; }
  const PrivateDesktopDirs& dirs() const { return dirs_; }

  std::vector<MenuNode> menu() const { return tray_->menu(); }
  // Clicks the entry labelled `label`.
  void click(const std::string& label) const;
  // Clicks a check item and waits until its tick has changed.
  void toggle(const std::string& label) const;
  // Waits until the tray shows the icon of `kind` (see icon_kind).
  void wait_for_icon(const std::string& kind) const;
  // The menu and icon as text (menu_picture).
  std::string picture() const;
  // Whether the keychain holds the program's refresh token.
  bool refresh_token_stored() const;

 private:
  Options options_;
  PrivateDesktopDirs dirs_;
  Keyring keyring_;
  TrayWatcher watcher_;
  int runs_ = 0;
  std::unique_ptr<CorvexProgram> program_;
  std::unique_ptr<TrayItemClient> tray_;
  std::unique_ptr<StatusRecorder> statuses_;
};

}  // namespace corvex::test
