#include "client/shell/app.h"

#include <memory>
#include <utility>

#include "client/common/log.h"
#include "client/shell/settings.h"
#include "client/shell/tray.h"
#include "client/signin/keychain_watch.h"
#include "client/tunnel/conn.h"
#include "client/tunnel/network_watch.h"
#include "client/tunnel/sleep_watch.h"
#include "client/tunnel/system_events.h"
#include "client/update/updater.h"

namespace corvex {

Status Application::setup(const ShellHandle& shell) {
  // The only read of the settings during start-up: the switches' ticks come
  // from it.
  const Settings settings = Settings::load();

  auto built = TrayController::build_menu(shell, settings.auto_connect, settings.autostart);
  if (!built) return Error{built.error()};
  built->state.system = std::make_shared<SystemEvents>();
  const auto state = std::make_shared<const TrayState>(std::move(built->state));
  shell.register_tray_state(state);

  // What the system tells the connect flow, followed from before the first
  // flow can start: the network's state, and sleep and resume.
  state->system->follow_network(NetworkWatch::start());
  state->system->keep(SleepWatch::start({
      .before_sleep = [shell](SleepLock lock) { ConnectionManager::before_sleep(shell, std::move(lock)); },
      .after_resume = [shell] { ConnectionManager::after_resume(shell); },
  }));
  // The keychain's unlock ends a flow's wait for it. The watch holds the
  // events weakly: they hold the watch.
  state->system->keep(KeychainWatch::start([system = std::weak_ptr<SystemEvents>(state->system)] {
    if (const auto events = system.lock()) events->keychain_changed();
  }));

  if (auto icon = TrayController::create_icon(shell, std::move(built->menu), &TrayController::on_menu_event); !icon) {
    return icon;
  }
  log_info("托盘已就绪");

  if (settings.auto_connect) ConnectionManager::auto_start(shell);
  Updater::start_periodic_check(shell);
  return ok_status();
}

void Application::on_second_instance(const std::vector<std::string>&, const std::string&) {
  log_info("已有实例在运行,忽略重复启动");
}

}  // namespace corvex
