// When a connect flow tries again, and how long it waits first.
//
// One ReconnectPolicy per connect flow, created when the flow starts and
// consulted on the flow's thread after every attempt that got as far as a
// ticket or a tunnel. It keeps only the count of failed attempts in a row;
// `auto_connect` is read from the settings file at every decision, so
// switching automatic mode off takes effect at the next one.
//
// The wait is spent in one-second steps, looking at `stop_requested` before
// each, so a disconnect ends it within one second. The step itself comes from
// the caller: the program sleeps for real, tests count the steps.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "client/shell/shell.h"
#include "client/shell/tray_state.h"

namespace corvex {

// How one attempt of a connect flow ended, when it ended with a ticket or
// a tunnel (the other ways out end the flow without asking the policy).
enum class AttemptOutcome {
  kTunnelEnded,   // a tunnel was handed over or started, and its session has ended
  kFailed,        // the attempt stopped at the sign-in, the ticket or the tunnel start
  kNetworkMoved,  // the tunnel was stopped because the network moved under it
};

// Blocks the calling thread for one second: the `second`-th (from 0) of a
// wait between attempts.
using WaitStepFn = std::function<void(unsigned second)>;

class ReconnectPolicy {
 public:
  enum class Decision { kStop, kRetry };

  // Seconds before the next attempt after the n-th failure in a row (the
  // last entry also for every later one), and after a tunnel has ended.
  static constexpr std::array<unsigned, 5> kFailureWaits{2, 5, 10, 20, 30};
  static constexpr unsigned kTunnelEndedWait = 2;
  // A move of the network restarts the tunnel at once, up to
  // kFreeMoves within kMoveWindow; each further one waits the next entry
  // (the last one also for every later move), until kMoveCalm passes
  // without a move. A flapping route then costs a restart now and then,
  // not one per flap.
  static constexpr unsigned kFreeMoves = 3;
  static constexpr std::chrono::seconds kMoveWindow{60};
  static constexpr std::chrono::seconds kMoveCalm{300};
  static constexpr std::array<unsigned, 3> kMoveWaits{5, 10, 30};

  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // `flags` are the tray's connection flags, whose `stop_requested` the
  // policy reads; `step` is called for every second of a wait, counting
  // from 0 in each wait; a wait ends early (and says nothing when it would start so) once
  // `cut_short` holds: the caller then waits for what it stands for.
  // `now` tells the time for the moves' count (the steady clock when not
  // given).
  ReconnectPolicy(ShellHandle shell, std::shared_ptr<const ConnectionFlags> flags, WaitStepFn step,
                  std::function<bool()> cut_short = {}, NowFn now = {});

  // Stop when a stop was requested or automatic mode is off. Otherwise shows
  // "● 重连中(等 Ns)…" with its menu and icon, counts it down each second
  // of the wait (the text alone), waits, and, with the flow's working look
  // back,
  // answers Retry unless a stop was requested meanwhile. A tunnel whose
  // network moved is tried again at once, without a wait, unless the
  // network moves too often (kFreeMoves).
  Decision decide(AttemptOutcome outcome);

 private:
  ShellHandle shell_;
  std::shared_ptr<const ConnectionFlags> flags_;
  WaitStepFn step_;
  std::function<bool()> cut_short_;
  unsigned failures_ = 0;  // failed attempts in a row; saturates at the schedule's end
  NowFn now_;
  std::deque<Clock::time_point> moves_;  // within kMoveWindow of the last one
  unsigned move_waits_ = 0;              // waits since the network last calmed down
};

}  // namespace corvex
