// How the tray reaches the updater without depending on it.
//
// The updater's program-side code registers its two entry points once,
// before the event loop starts (a static initializer in its own file does);
// the set-up step starts the periodic check through them and the menu's
// "update" choice runs an update. Until they are registered both are no-ops
// that say so on standard error.
#pragma once

#include <functional>

#include "client/shell/shell.h"

namespace corvex {

struct UpdateHooks {
  // Starts the periodic check on a detached thread of its own; returns at once.
  std::function<void(const ShellHandle&)> start_periodic_check;
  // Runs one update on a new thread; returns at once.
  std::function<void(const ShellHandle&)> run_update;
};

// Not thread-safe: call before the event loop starts.
void set_update_hooks(UpdateHooks hooks);
void start_periodic_update_check(const ShellHandle& shell);
void run_update(const ShellHandle& shell);

}  // namespace corvex
