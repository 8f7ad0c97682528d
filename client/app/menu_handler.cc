#include "client/app/menu_handler.h"

#include <string_view>

#include "client/common/detached.h"
#include "client/shell/autostart.h"
#include "client/shell/settings.h"
#include "client/shell/tray.h"
#include "client/shell/tray_entries.h"
#include "client/signin/keychain.h"
#include "client/tunnel/captive_portal.h"
#include "client/tunnel/conn.h"
#include "client/tunnel/system_events.h"
#include "client/update/updater.h"

namespace corvex {
namespace {

bool ticked(std::shared_ptr<MenuItem> TrayState::*member, const ShellHandle& shell) {
  const auto state = shell.tray_state();
  const auto& item = state ? (*state).*member : nullptr;
  return item && item->is_checked();
}

}  // namespace

void on_menu_event(const ShellHandle& shell, std::string_view item_id) {
  const TrayEntryRow* row = TrayEntries::find(item_id);
  if (!row) return;
  switch (row->entry) {
    case TrayEntry::kConnect:
      ConnectionManager::start_connect(shell, true);
      break;
    case TrayEntry::kDisconnect:
      ConnectionManager::disconnect(shell);
      break;
    case TrayEntry::kReconnect:
      ConnectionManager::reconnect(shell);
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
      if (const auto system = shell.record<SystemEvents>()) system->nudge();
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
      ConnectionManager::shutdown(shell);
      shell.request_exit(0);
      break;
    case TrayEntry::kVersion:
    case TrayEntry::kStatus:
    case TrayEntry::kDetails:  // the application opens the status window itself
      break;
  }
}

}  // namespace corvex
