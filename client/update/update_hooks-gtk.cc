// Plugs the updater into the tray: the set-up step starts the periodic check
// and every choice of the menu's "update" item runs one update on a thread
// of its own. Registered before main() runs; the tray calls nothing of the
// updater directly.
#include "client/common/detached.h"
#include "client/shell/update_hooks.h"
#include "client/update/updater.h"

namespace corvex {
namespace {

void start_update_thread(const ShellHandle& shell) {
  start_detached([shell] { Updater::run_update(shell); }, "更新失败: ");
}

[[maybe_unused]] const bool registered = [] {
  set_update_hooks({.start_periodic_check = &Updater::start_periodic_check, .run_update = start_update_thread});
  return true;
}();

}  // namespace
}  // namespace corvex
