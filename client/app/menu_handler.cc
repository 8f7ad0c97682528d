#include "client/app/menu_handler.h"

#include <string_view>
#include <utility>

#include "client/common/detached.h"
#include "client/shell/autostart.h"
#include "client/shell/settings.h"
#include "client/shell/tray.h"
#include "client/signin/keychain.h"
#include "client/tunnel/captive_portal.h"
#include "client/update/updater.h"

namespace corvex {
namespace {

bool ticked(std::shared_ptr<MenuItem> TrayState::*member, const ShellHandle& shell) {
  const auto state = shell.tray_state();
  const auto& item = state ? (*state).*member : nullptr;
  return item && item->is_checked();
}

void on_menu_event(const ShellHandle& shell, Connection& connection, std::string_view item_id) {
  if (item_id == "connect") {
    connection.start_connect(true);
  } else if (item_id == "disconnect") {
    connection.disconnect();
  } else if (item_id == "reconnect") {
    connection.reconnect();
  } else if (item_id == "portal") {
    // The probe's URL is read afresh; the browser's start may take a moment.
    start_detached([] { CaptivePortal::open_page(CaptivePortal::Sensing::read()); },
                   "打开网络登录页失败: ");
  } else if (item_id == "auto") {
    if (!shell.tray_state()) return;
    const bool on = ticked(&TrayState::auto_connect_item, shell);
    Settings::save(on, Settings::load().autostart);
    // Switching automatic mode off also forgets the stored sign-in.
    if (!on) RefreshTokenStore::erase();
    // A flow that waits for the keychain waits only in automatic mode.
    connection.system().nudge();
  } else if (item_id == "autostart") {
    if (!shell.tray_state()) return;
    const bool on = ticked(&TrayState::autostart_item, shell);
    Settings::save(Settings::load().auto_connect, on);
    LoginAutostart::set_enabled(on);
  } else if (item_id == "update") {
    // One update per choice, each on a thread of its own.
    start_detached([shell] { Updater::run_update(shell); }, "更新失败: ");
  } else if (item_id == "quit") {
    connection.shutdown();
    shell.request_exit(0);
  }
}

}  // namespace

TrayController::MenuHandler menu_handler(const ShellHandle& shell,
                                         std::shared_ptr<Connection> connection) {
  return [shell, connection = std::move(connection)](std::string_view item_id) {
    on_menu_event(shell, *connection, item_id);
  };
}

}  // namespace corvex
