#include "client/tunnel/reconnect.h"

#include <algorithm>
#include <string>
#include <utility>

#include "client/shell/settings.h"
#include "client/shell/tray.h"

namespace corvex {

ReconnectPolicy::ReconnectPolicy(ShellHandle shell, SharedFlag stop_requested, SleepFn sleep)
    : shell_(std::move(shell)), stop_requested_(std::move(stop_requested)), sleep_(std::move(sleep)) {}

ReconnectPolicy::Decision ReconnectPolicy::decide(AttemptOutcome outcome) {
  if (stop_requested_->load()) return Decision::Stop;
  if (!Settings::load().auto_connect) return Decision::Stop;

  unsigned wait = 0;
  if (outcome == AttemptOutcome::TunnelEnded) {
    wait = kTunnelEndedWait;
    failures_ = 0;
  } else {
    const unsigned last = kFailureWaits.size() - 1;
    wait = kFailureWaits[std::min(failures_, last)];
    failures_ = std::min(failures_ + 1, last + 1);
  }

  TrayController::set_actions(shell_, false, true, false);
  TrayController::set_icon(shell_, TrayIconKind::Working);
  TrayController::set_status(shell_, "● 重连中(等 " + std::to_string(wait) + "s)…");

  for (unsigned second = 0; second < wait; ++second) {
    if (stop_requested_->load()) break;
    sleep_(std::chrono::seconds(1));
  }
  return stop_requested_->load() ? Decision::Stop : Decision::Retry;
}

}  // namespace corvex
