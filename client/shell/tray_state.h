// The tray's live menu entries and the connection flags, as one record that
// the set-up step registers with the shell and every thread finds again.
//
// The record is immutable once registered: all change goes through the items
// (on the UI thread only) and the connection flags.
#pragma once

#include <memory>
#include <string>

#include "client/shell/connection_flags.h"

namespace corvex {

class TrayView;      // client/shell/tray_view.h
class TrayPresence;  // client/shell/tray_presence.h

// The picture on the tray icon; the numbers are the codes used between parts.
enum class TrayIconKind {
  kDisconnected = 0,  // grey: no tunnel and no flow running
  kConnected = 1,     // green: tunnel up
  kWorking = 2,       // amber: a connect flow runs or waits to retry
};

// One menu entry as the client sees it, implemented by the desktop toolkit.
// Every call must be made on the UI thread; the tray's posting operations
// take care of that. Failures of the toolkit are ignored.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual void set_text(const std::string& text) = 0;
  virtual void set_enabled(bool enabled) = 0;
  // The tick of a check item; false for plain items and when it cannot be read.
  virtual bool is_checked() const = 0;
  // Sets the tick of a check item as a choice of the item would (the menu's
  // handler runs when it changes); plain items ignore it.
  virtual void set_checked(bool) {}
  // Shows or hides the entry in its place.
  virtual void set_visible(bool) {}
  // Sets the tick as the program's own doing, greyed out or not: no handler
  // runs (the organisation's policy changed, not the user's choice).
  virtual void show_checked(bool) {}
};

struct TrayState {
  std::shared_ptr<MenuItem> status_item;
  std::shared_ptr<MenuItem> connect_item;
  std::shared_ptr<MenuItem> disconnect_item;
  std::shared_ptr<MenuItem> reconnect_item;
  // "打开网络登录页…", shown only behind a captive portal.
  std::shared_ptr<MenuItem> portal_item;
  std::shared_ptr<MenuItem> update_item;
  std::shared_ptr<MenuItem> auto_connect_item;
  std::shared_ptr<MenuItem> autostart_item;
  // The connection flags: whether a connect flow runs, and whether the user
  // asked to disconnect, reconnect or quit.
  std::shared_ptr<ConnectionFlags> flags = std::make_shared<ConnectionFlags>();
  // What the tray shows, for the status window and the command line; the
  // menu's builder supplies it. UI thread only.
  std::shared_ptr<TrayView> view;
  // Whether a tray host shows the icon; the set-up step supplies it.
  std::shared_ptr<TrayPresence> presence;
};

}  // namespace corvex
