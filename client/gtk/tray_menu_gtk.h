// The toolkit's tray menu: the GtkMenu and the entries whose choices are
// dispatched once a tray icon takes the menu.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "client/shell/gobject_ptr.h"

namespace corvex {

struct TrayMenu {
  struct Choice {
    GObjectPtr<GtkWidget> item;
    std::string id;
  };
  GObjectPtr<GtkWidget> menu;
  std::vector<Choice> choices;  // every entry but the separators
};

}  // namespace corvex
