#include "client/app/app.h"

#include <glib.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/app/command_line.h"
#include "client/app/menu_handler.h"
#include "client/app/policy_follow.h"
#include "client/common/environment.h"
#include "client/common/log.h"
#include "client/shell/autostart.h"
#include "client/shell/settings.h"
#include "client/shell/tray.h"
#include "client/shell/tray_entries.h"
#include "client/shell/tray_presence.h"
#include "client/signin/keychain_watch.h"
#include "client/tunnel/captive_portal.h"
#include "client/tunnel/connection.h"
#include "client/tunnel/direct_tunnel.h"
#include "client/tunnel/network_watch.h"
#include "client/tunnel/sleep_watch.h"
#include "client/tunnel/system_events.h"
#include "client/tunnel/trusted_network.h"
#include "client/update/updater.h"
#include "config/organisation_config.h"

namespace corvex {
namespace {

// How long start-up gives a tray to show the icon before the status window
// opens in its place. CORVEX_TRAY_GRACE_MS sets another length (whole
// milliseconds, at most a minute): for a session whose tray comes up late,
// and for tests, which then need not wait three seconds for the window or
// for the moment it would have opened.
constexpr guint kTrayGraceMilliseconds = 3000;
constexpr guint kLongestTrayGraceMilliseconds = 60000;

guint tray_grace_milliseconds() {
  const std::optional<std::string> text = read_environment("CORVEX_TRAY_GRACE_MS");
  if (!text) return kTrayGraceMilliseconds;
  guint value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || stop != end || value > kLongestTrayGraceMilliseconds)
    return kTrayGraceMilliseconds;
  return value;
}

// Says when a tray first shows the icon, and opens the status window when
// it goes away: the user keeps a face where there is no tray any more. The
// menu is held weakly: the tray's state, which holds the presence, is held
// by the shell that the connection under the menu holds.
std::shared_ptr<TrayPresence> follow_tray(const ShellHandle& shell,
                                          std::weak_ptr<const TrayController::MenuHandler> menu) {
  auto told = std::make_shared<bool>(false);
  return std::make_shared<TrayPresence>(
      [shell] {
        const auto desktop = shell.desktop();
        return desktop && desktop->legacy_tray_present();
      },
      [shell, menu, told](bool shown) {
        if (shown) {
          if (!std::exchange(*told, true)) log_info("托盘已就绪");
        } else if (*told) {
          if (const auto held = menu.lock()) CommandLine::show_window(shell, *held, {});
        }
      });
}

// The tray's choices: 显示详情… opens the status window, the rest are the
// menu's commands, which the window's buttons choose as well.
TrayController::MenuHandler tray_choices(const ShellHandle& shell,
                                         const TrayController::MenuHandler& menu) {
  return [shell, menu](std::string_view item_id) {
    if (item_id == TrayEntries::row(TrayEntry::kDetails).id) {
      CommandLine::show_window(shell, menu, {});
      return;
    }
    menu(item_id);
  };
}

void open_window_without_tray(const ShellHandle& shell, const TrayController::MenuHandler& menu) {
  struct Held {
    ShellHandle shell;
    TrayController::MenuHandler menu;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, tray_grace_milliseconds(),
      [](gpointer data) -> gboolean {
        const Held& held = *static_cast<Held*>(data);
        const auto state = held.shell.tray_state();
        if (state && state->presence && !state->presence->shown())
          CommandLine::show_window(held.shell, held.menu, {});
        return G_SOURCE_REMOVE;
      },
      new Held{shell, menu}, [](gpointer data) { delete static_cast<Held*>(data); });
}

}  // namespace

Application::Application(ShellHandle shell, std::shared_ptr<Connection> connection)
    : shell_(std::move(shell)),
      connection_(std::move(connection)),
      menu_(
          std::make_shared<const TrayController::MenuHandler>(menu_handler(shell_, connection_))) {}

Result<std::unique_ptr<Application>> Application::setup(const ShellHandle& shell) {
  // The only read of the settings and of the organisation's /etc/corvex
  // during start-up: the switches' ticks, their locks and the update item
  // come from it.
  const config::OrganisationConfig organisation = config::read_organisation_config();
  for (const auto& problem : config::problem_memory().fresh(organisation.problems))
    log_error(problem);
  const StoredSettings stored = Settings::load_stored_from(ConfigPaths::settings_file());
  const Settings settings = Settings::resolve(stored, organisation.policy);
  const config::UpdatePolicy update_policy = organisation.policy.update_policy();
  const bool updates = update_policy != config::UpdatePolicy::kManaged;

  // Where the organisation decides 登录时自启, the login entry follows its
  // decision, as the switch shows it.
  PolicyFollow::follow_login_entry(stored, organisation.policy, settings);

  auto built = TrayController::build_menu(shell, settings, updates);
  if (!built) return Error{built.error()};
  // The one connection, over the tray's connection flags and what the
  // system tells its flows.
  const auto system = std::make_shared<SystemEvents>();
  std::unique_ptr<Application> app(new Application(
      shell,
      Connection::create(shell, built->state.flags, system, std::make_shared<DirectTunnel>())));
  built->state.presence = follow_tray(shell, app->menu_);
  built->state.view->set_update_policy(std::string(config::update_policy_key(update_policy)));
  const auto state = std::make_shared<const TrayState>(std::move(built->state));
  shell.register_tray_state(state);

  // Followed from before the first flow can start: the network's state, and
  // sleep and resume.
  const auto network = NetworkWatch::start();
  system->follow_network(network);
  // `--status --json` tells the network's state between attempts too.
  system->keep(CaptivePortal::follow_between_flows(shell, network));
  // Between flows the company network's beacon is asked after each change.
  if (network) app->beacon_between_flows_ = TrustedNetwork::follow_network(shell, *network);
  // The connection holds the events, which hold the sleep watch: the watch
  // holds the connection weakly.
  const std::weak_ptr<Connection> connection = app->connection_;
  system->keep(SleepWatch::start({
      .before_sleep =
          [connection](SleepLock lock) {
            if (const auto held = connection.lock()) held->before_sleep(std::move(lock));
          },
      .after_resume =
          [connection] {
            if (const auto held = connection.lock()) held->after_resume();
          },
  }));
  // The keychain's unlock ends a flow's wait for it. The watch holds the
  // events weakly: they hold the watch.
  system->keep(KeychainWatch::start([events = std::weak_ptr<SystemEvents>(system)] {
    if (const auto held = events.lock()) held->keychain_changed();
  }));

  if (auto icon = TrayController::create_icon(shell, std::move(built->menu),
                                              tray_choices(shell, *app->menu_));
      !icon) {
    return Error{icon.error()};
  }
  // "托盘已就绪" is said once a tray shows the icon. A legacy tray manager
  // is followed from before the watcher's answer, so that no change falls
  // between the two.
  if (const auto desktop = shell.desktop()) {
    desktop->watch_legacy_tray([shell] {
      const auto tray = shell.tray_state();
      if (tray && tray->presence) tray->presence->legacy_tray_changed();
    });
  }
  state->presence->start();
  open_window_without_tray(shell, *app->menu_);

  if (settings.auto_connect) app->connection_->auto_start();
  // A fleet that updates through its own package repository either turns
  // the check off (managed) or keeps it only to tell its users (notify).
  if (updates) Updater::start_periodic_check(shell);
  // From here on a change of /etc/corvex applies at once.
  app->policy_ = PolicyFollow::start(shell, updates);
  return app;
}

int Application::on_second_instance(GApplicationCommandLine* command_line) const {
  return CommandLine::answer(shell_, *menu_, command_line);
}

}  // namespace corvex
