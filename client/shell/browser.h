// The user's own web browser, as the desktop names it: the default handler
// of the URL's scheme in the user's mimeapps.list (XDG_CONFIG_HOME) and the
// desktop files below XDG_DATA_HOME and XDG_DATA_DIRS, found and started by
// GIO.
//
// Blocking only for the look-up and the start of the browser's process,
// never for the page; callable from any thread. The browser's process is
// not the tray's child for long: GIO hands it to the system, and the tray
// neither waits for nor ends it.
#pragma once

#include <string>

#include "base/result.h"

namespace corvex {

class Browser {
 public:
  // Hands `url` to the default browser. The error is GIO's text: no handler
  // for the scheme, or the handler could not be started.
  static Status open(const std::string& url);
};

}  // namespace corvex
