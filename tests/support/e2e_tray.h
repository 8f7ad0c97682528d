// What a tray host sees of the running program, for end-to-end tests and
// the demo's scripted session: every text the status line shows, as the
// menu announces it over D-Bus (com.canonical.dbusmenu ItemsPropertiesUpdated),
// the icon's colour, and a text picture of the menu.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/desktop_tray.h"
#include "tests/support/serving_thread.h"

namespace corvex::test {

// Whether the icon the item names (its theme path and icon name) has the
// very pixels of the image file `image`.
bool shows_image_file(const TrayItemClient& tray, const std::filesystem::path& image);

// The next item that registers with `watcher` from the process `pid`
// (registrations of programs that have ended are passed over).
StatusItem wait_for_item_of(TrayWatcher& watcher, pid_t pid);

// Records the status line's texts from the moment it is constructed: the
// text shown then, and every change the menu announces afterwards. Signals
// are received on a thread and a bus connection of its own.
class StatusRecorder {
 public:
  // `on_status` (optional) runs on the recorder's thread for every text.
  explicit StatusRecorder(const StatusItem& item,
                          std::function<void(const std::string&)> on_status = {});
  ~StatusRecorder();
  StatusRecorder(const StatusRecorder&) = delete;
  StatusRecorder& operator=(const StatusRecorder&) = delete;

  // Every text so far, in order.
  std::vector<std::string> texts() const;
  // Waits until the status line shows `text` at position `from` or later,
  // and returns that position; throws after `limit`.
  std::size_t wait_for(const std::string& text, std::size_t from = 0,
                       std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self);
  void serve(const StatusItem& item);
  void add(const std::string& text);

  std::function<void(const std::string&)> on_status_;
  GObjectPtr<GDBusConnection> bus_;
  guint subscription_ = 0;
  int status_id_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> texts_;
  std::unique_ptr<ServingThread> thread_;  // last: it stops before the rest goes
};

// The shield the tray host shows: "connected", "working", "disconnected"
// (compared pixel by pixel with the built images), or "unknown".
std::string icon_kind(const TrayItemClient& tray);

// Enabled states of "连接", "断开", "重连".
std::array<bool, 3> actions(const std::vector<MenuNode>& menu);

// The menu as a host would draw it, one entry a line, and the icon's kind.
std::string menu_picture(const std::vector<MenuNode>& menu, const std::string& icon);

}  // namespace corvex::test
