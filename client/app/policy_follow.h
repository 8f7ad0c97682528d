// The organisation's policy applied to the running tray whenever
// /etc/corvex changes: the switches' locks and ticks (greyed out or free
// again, in the menu and so in the status window), the login entry where
// the organisation decides it, and the updates policy (检查更新… greyed out
// under managed, the periodic check started once it is allowed). The user's
// own choices in settings.json are left as stored: a lock that is lifted
// gives them back.
//
// Each problem of the files is logged once per change of its file, through
// the program's one memory (config::problem_memory), as at every connect.
#pragma once

#include <memory>

#include "client/shell/organisation_watch.h"
#include "client/shell/settings.h"
#include "client/shell/shell.h"
#include "config/organisation_config.h"

namespace corvex {

class PolicyFollow {
 public:
  // Where the organisation decides 登录时自启, the login entry follows its
  // decision as the switch shows it: at start-up and after each change.
  static void follow_login_entry(const StoredSettings& stored, const config::Policy& policy,
                                 const Settings& settings);

  // Starts following /etc/corvex (UI thread, after the tray state is
  // registered). `periodic_check_started`: whether set-up started the
  // periodic update check.
  static std::shared_ptr<OrganisationWatch> start(const ShellHandle& shell,
                                                  bool periodic_check_started);

  // Reads the files and the settings again and applies them (UI thread).
  static void apply(const ShellHandle& shell, bool& periodic_check_started);
};

}  // namespace corvex
