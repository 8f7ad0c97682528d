/*
 * Turns the end of a connect attempt into a stop or a retry, mostly after a wait. The decision
 * first picks the wait from the outcome and the counts left by earlier calls, then spends it in
 * steps while the tray counts down. Those counts have no lock, so one thread at a time may decide.
 */
#include "client/tunnel/reconnect.h"

#include <algorithm>
#include <string>
#include <utility>

#include "client/shell/settings.h"
#include "client/shell/tray.h"

namespace corvex {

ReconnectPolicy::ReconnectPolicy(ShellHandle shell, std::shared_ptr<const ConnectionFlags> flags,
                                 WaitStepFn step, std::function<bool()> cut_short, NowFn now)
    : shell_(std::move(shell)),
      flags_(std::move(flags)),
      step_(std::move(step)),
      cut_short_(cut_short ? std::move(cut_short) : [] { return false; }),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

ReconnectPolicy::Decision ReconnectPolicy::decide(AttemptOutcome outcome) {
  if (flags_->stop_requested()) return Decision::kStop;
  if (!Settings::load().auto_connect) return Decision::kStop;

  unsigned wait = 0;
  if (outcome == AttemptOutcome::kNetworkMoved) {
    failures_ = 0;
    const Clock::time_point at = now_();
    // Compared before this move is added, since back() must still be the previous one.
    if (!moves_.empty() && at - moves_.back() >= kMoveCalm) move_waits_ = 0;
    moves_.push_back(at);
    while (at - moves_.front() > kMoveWindow) moves_.pop_front();
    // The count includes this move: three within 60 seconds retry at once, a fourth waits 5, then
    // 10, then 30. Once one has waited, later moves wait too, even with the window empty, until
    // the calm resets move_waits_.
    if (moves_.size() <= kFreeMoves && move_waits_ == 0) return Decision::kRetry;
    wait = kMoveWaits[std::min<std::size_t>(move_waits_, kMoveWaits.size() - 1)];
    ++move_waits_;
  } else if (outcome == AttemptOutcome::kTunnelEnded) {
    wait = kTunnelEndedWait;
    failures_ = 0;
  } else {
    const unsigned last = kFailureWaits.size() - 1;
    wait = kFailureWaits[std::min(failures_, last)];
    // Stops at 5, one past the last index, so the waits run 2, 5, 10, 20, 30, 30.
    failures_ = std::min(failures_ + 1, last + 1);
  }

  if (cut_short_()) return Decision::kRetry;
  TrayController::show(shell_, TrayStatus::kReconnectWait, std::to_string(wait));

  // The line counts down, one text a second, for as long as the wait runs.
  for (unsigned second = 0; second < wait; ++second) {
    if (flags_->stop_requested() || cut_short_()) break;
    // Second 0 is skipped because the full wait is already shown.
    if (second > 0) TrayController::show_wait(shell_, wait - second);
    step_(second);
  }
  // The loop also breaks for cut_short_, which still means a retry.
  if (flags_->stop_requested()) return Decision::kStop;
  // The wait offered "连接"; the attempt that follows is the flow at work.
  TrayController::show_look(shell_, TrayStates::kWorkingLook);
  return Decision::kRetry;
}

}  // namespace corvex
