// Plugs the updater into the tray: the set-up step starts the periodic check
// and every choice of the menu's "update" item runs one update on a thread
// of its own. Registered before main() runs; the tray calls nothing of the
// updater directly.
#include <exception>
#include <string>
#include <thread>

#include "client/common/log.h"
#include "client/shell/update_hooks.h"
#include "client/update/updater.h"

namespace corvex {
namespace {

void start_update_thread(const ShellHandle& shell) {
  try {
    std::thread([shell] {
      try {
        Updater::run_update(shell);
      } catch (const std::exception& e) {
        log_error(std::string("更新失败: ") + e.what());
      }
    }).detach();
  } catch (const std::exception& e) {  // no thread could be started
    log_error(std::string("更新失败: ") + e.what());
  }
}

void start_periodic_thread(const ShellHandle& shell) {
  try {
    Updater::start_periodic_check(shell);
  } catch (const std::exception& e) {
    log_error(std::string("自动检查更新失败: ") + e.what());
  }
}

[[maybe_unused]] const bool registered = [] {
  set_update_hooks({.start_periodic_check = start_periodic_thread, .run_update = start_update_thread});
  return true;
}();

}  // namespace
}  // namespace corvex
