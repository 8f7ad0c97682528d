/*
 * Brings the running tray into line with the organisation's files and the user's stored settings.
 * A change seen by the watch that start creates runs apply, which reads both sources afresh and
 * merges them with Settings::resolve. The merged values then drive the menu items and the login
 * entry, while the update item, the view and the periodic check follow the policy directly.
 */
#include "client/app/policy_follow.h"

#include <string>

#include "client/common/log.h"
#include "client/shell/autostart.h"
#include "client/shell/tray.h"
#include "client/shell/tray_view.h"
#include "client/update/updater.h"

namespace corvex {

void PolicyFollow::follow_login_entry(const StoredSettings& stored, const config::Policy& policy,
                                      const Settings& settings) {
  // A lock makes the entry follow in both directions. Without one, the policy steers it only while
  // stored.autostart tests false; otherwise the entry is left untouched, neither enabled nor
  // disabled.
  if (settings.autostart_locked || (!stored.autostart && policy.autostart)) {
    LoginAutostart::set_enabled(settings.autostart);
  }
}

std::shared_ptr<OrganisationWatch> PolicyFollow::start(const ShellHandle& shell,
                                                       bool periodic_check_started) {
  // The flag must outlive this call and keep its value between runs of the callback, so it sits on
  // the heap and the callback shares ownership of it.
  auto started = std::make_shared<bool>(periodic_check_started);
  return std::make_shared<OrganisationWatch>(config::kConfigDir,
                                             [shell, started] { apply(shell, *started); });
}

void PolicyFollow::apply(const ShellHandle& shell, bool& periodic_check_started) {
  const auto state = shell.tray_state();
  // Leaves before the files are read, so their problems are not taken from the memory without tray
  // items to update.
  if (!state) return;
  const config::OrganisationConfig organisation = config::read_organisation_config();
  for (const auto& problem : config::problem_memory().fresh(organisation.problems))
    log_error(problem);
  const StoredSettings stored = Settings::load_stored_from(ConfigPaths::settings_file());
  const Settings settings = Settings::resolve(stored, organisation.policy);

  // The tick first, then the lock: a tick set on a free item is set before
  // it is greyed out, and a freed item gets the user's tick back.
  const auto follow_switch = [](const std::shared_ptr<MenuItem>& item, bool on, bool locked) {
    if (!item) return;
    if (item->is_checked() != on) item->show_checked(on);
    item->set_enabled(!locked);
  };
  follow_switch(state->auto_connect_item, settings.auto_connect, settings.auto_connect_locked);
  follow_switch(state->autostart_item, settings.autostart, settings.autostart_locked);
  follow_login_entry(stored, organisation.policy, settings);

  const config::UpdatePolicy updates = organisation.policy.update_policy();
  const bool allowed = updates != config::UpdatePolicy::kManaged;
  if (state->update_item) state->update_item->set_enabled(allowed);
  if (state->view) state->view->set_update_policy(std::string(config::update_policy_key(updates)));
  // The periodic check asks the policy at each round; it only needs to run.
  if (allowed && !periodic_check_started) {
    // apply never resets this flag or stops the check. If updates go from allowed to managed and
    // back, the flag is still true and no second check starts.
    periodic_check_started = true;
    Updater::start_periodic_check(shell);
  }
}

}  // namespace corvex
