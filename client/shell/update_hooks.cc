/*
 * Holds the updater's two entry points in one process-wide object and forwards calls to them,
 * logging an error for an unset one.
 */
#include "client/shell/update_hooks.h"

#include <utility>

#include "client/common/log.h"

namespace corvex {
namespace {

UpdateHooks& hooks() {
  // Built at first use, so a static initializer elsewhere can register whatever the initialization
  // order.
  static UpdateHooks registered;
  return registered;
}

}  // namespace

void set_update_hooks(UpdateHooks new_hooks) { hooks() = std::move(new_hooks); }

void start_periodic_update_check(const ShellHandle& shell) {
  if (hooks().start_periodic_check) {
    hooks().start_periodic_check(shell);
  } else {
    log_error("自动检查更新不可用(本构建未带更新模块)");
  }
}

void run_update(const ShellHandle& shell) {
  if (hooks().run_update) {
    hooks().run_update(shell);
  } else {
    log_error("检查更新不可用(本构建未带更新模块)");
  }
}

}  // namespace corvex
