// The tray menu's dispatch. It reaches into the tunnel, the keychain,
// autostart and the updater, so it belongs to the application, the one layer
// above all of them; the tray itself only hands choices on.
#pragma once

#include <string_view>

#include "client/shell/shell.h"

namespace corvex {

// Dispatches a menu choice by its exact id; runs on the UI thread.
void on_menu_event(const ShellHandle& shell, std::string_view item_id);

}  // namespace corvex
