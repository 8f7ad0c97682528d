#include "client/app/menu_handler.h"

#include <string_view>
#include <utility>

#include "client/common/detached.h"
#include "client/shell/autostart.h"
#include "client/shell/settings.h"
#include "client/shell/tray.h"
#include "client/shell/tray_entries.h"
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
  const TrayEntryRow* row = TrayEntries::find(item_id);
  if (!row) return;
  switch (row->entry) {
    case TrayEntry::kConnect:
      connection.start_connect(true);
      break;
    case TrayEntry::kDisconnect:
      connection.disconnect();
      break;
    case TrayEntry::kReconnect:
      connection.reconnect();
      break;
    case TrayEntry::kPortal:
      // The probe's URL is read afresh; the browser's start may take a moment.
      start_detached([] { CaptivePortal::open_page(CaptivePortal::Sensing::read()); },
                     "打开网络登录页失败: ");
      break;
    case TrayEntry::kAuto: {
      if (!shell.tray_state()) return;
      const bool on = ticked(&TrayState::auto_connect_item, shell);
      Settings::save(on, Settings::load().autostart);
      // Switching automatic mode off also forgets the stored sign-in.
      if (!on) RefreshTokenStore::erase();
      // A flow that waits for the keychain waits only in automatic mode.
      connection.system().nudge();
      break;
    }
    case TrayEntry::kAutostart: {
      if (!shell.tray_state()) return;
      const bool on = ticked(&TrayState::autostart_item, shell);
      Settings::save(Settings::load().auto_connect, on);
      LoginAutostart::set_enabled(on);
      break;
    }
    case TrayEntry::kUpdate:
      // One update per choice, each on a thread of its own.
      start_detached([shell] { Updater::run_update(shell); }, "更新失败: ");
      break;
    case TrayEntry::kQuit:
      connection.shutdown();
      shell.request_exit(0);
      break;
    case TrayEntry::kVersion:
    case TrayEntry::kStatus:
    case TrayEntry::kDetails:  // the application opens the status window itself
      break;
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
