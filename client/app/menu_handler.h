// The tray menu's dispatch. It reaches into the tunnel, the keychain,
// autostart and the updater, so it belongs to the application, the one layer
// above all of them; the tray itself only hands choices on.
#pragma once

#include <memory>

#include "client/shell/shell.h"
#include "client/shell/tray.h"
#include "client/tunnel/connection.h"

namespace corvex {

// The handler that dispatches a menu choice by its exact id over
// `connection`, which it holds; runs on the UI thread.
TrayController::MenuHandler menu_handler(const ShellHandle& shell,
                                         std::shared_ptr<Connection> connection);

}  // namespace corvex
