// The toolkit's tray menu: the GtkMenu and the entries whose choices are
// dispatched once a tray icon takes the menu, and how it is built from the
// core's entries.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "client/shell/gobject_ptr.h"
#include "client/shell/shell.h"

namespace corvex {

struct TrayMenu {
  struct Choice {
    GObjectPtr<GtkWidget> item;
    std::string id;
  };
  GObjectPtr<GtkWidget> menu;
  std::vector<Choice> choices;  // every entry but the separators
};

// Set on an item (object data) while the program itself sets its tick: its
// activation then is no choice and goes to no handler.
inline constexpr char kQuietTick[] = "corvex-quiet-tick";

// The entries as GtkMenuItems in a new GtkMenu, with a handle for the core
// on each but the separators. UI thread only.
Result<BuiltMenu> build_tray_menu(const std::vector<MenuEntry>& entries);

}  // namespace corvex
