// The test's side of the tray, as a status-notifier host sees the program:
// a StatusNotifierWatcher that items register with, the item's properties,
// and its menu over com.canonical.dbusmenu (read with GetLayout, clicked
// with Event).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/shell/gobject_ptr.h"
#include "tests/support/serving_thread.h"

namespace corvex::test {

using corvex::GObjectPtr;

// A registered status-notifier item: its bus name and object path.
struct StatusItem {
  std::string bus_name;
  std::string path;
};

// org.kde.StatusNotifierWatcher on the session bus, served by a thread and a
// bus connection of its own so that the test may block in its calls. Must
// exist before the program starts: an AppIndicator exports its menu only
// when a watcher is there.
class TrayWatcher {
 public:
  TrayWatcher();  // throws when the name cannot be owned
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  // The next item that registers; throws after `limit`.
  StatusItem wait_for_item(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // How many items have registered so far.
  std::size_t registered_count();

 private:
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer self);
  void serve();

  GObjectPtr<GDBusConnection> connection_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<StatusItem> pending_;
  std::vector<std::string> registered_;
  std::unique_ptr<ServingThread> thread_;  // last: it stops before the rest goes
};

// One entry of a dbusmenu layout; absent properties take dbusmenu's defaults.
struct MenuNode {
  int id = 0;
  std::string type = "standard";  // or "separator"
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;  // "checkmark" for check items
  int toggle_state = -1;    // 1 ticked, 0 not
};

// Reads and clicks an item over the session bus, as a tray host does.
class TrayItemClient {
 public:
  explicit TrayItemClient(StatusItem item);
  ~TrayItemClient();
  TrayItemClient(const TrayItemClient&) = delete;
  TrayItemClient& operator=(const TrayItemClient&) = delete;

  // A string (or object path) property of org.kde.StatusNotifierItem.
  std::string property(const char* name) const;
  // The menu's top-level entries, top to bottom.
  std::vector<MenuNode> menu() const;
  // Sends the "clicked" event to the entry.
  void click(int id) const;
  // The entry labelled `label`; throws when there is none.
  MenuNode entry(const std::string& label) const;

 private:
  StatusItem item_;
  std::string menu_path_;
  GObjectPtr<GDBusConnection> bus_;
};

}  // namespace corvex::test
