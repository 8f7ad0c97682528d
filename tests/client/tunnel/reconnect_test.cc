// The reconnect policy's schedule over runs of outcomes, with the settings
// file as the switch and a counting sleep.
#include "client/tunnel/reconnect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/shell/settings.h"
#include "tests/client/tunnel/recording_tray.h"
#include "tests/support/desktop_session.h"

namespace corvex::test {
namespace {

using Outcome = AttemptOutcome;
using Decision = ReconnectPolicy::Decision;

// The policy gets a real tray to post to and a sleep that takes no time, so a wait of ten seconds
// is read as ten calls counted in steps_.
class PolicyTest : public ::testing::Test {
 protected:
  ReconnectPolicy policy() {
    // The sleep holds a pointer to the fixture, so the policy must not outlive the test. Tests set
    // steps_ to 0 before each decide() that may wait, as the check compares each second with the
    // running count.
    return ReconnectPolicy(tray_.shell(), tray_.state().flags, [this](unsigned second) {
      EXPECT_EQ(second, static_cast<unsigned>(steps_)) << "the seconds of a wait count from 0";
      ++steps_;
    });
  }

  PrivateDesktopDirs dirs_;
  RecordingTray tray_;
  int steps_ = 0;
};

struct ScheduleCase {
  const char* name;
  std::vector<Outcome> outcomes;
  std::vector<unsigned> waits;  // seconds before the attempt after each
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name when a check
// fails.
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

class ScheduleTest : public PolicyTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(ScheduleTest, WaitsFollowTheScheduleAndShowTheirLength) {
  const ScheduleCase& c = GetParam();
  // The first value is the automatic mode. With it off decide() answers kStop, as StopTest shows,
  // and there would be no wait to measure.
  Settings::save(true, false);
  ReconnectPolicy tested = policy();

  std::vector<unsigned> waits;
  std::vector<std::string> expected;
  for (const Outcome outcome : c.outcomes) {
    steps_ = 0;
    EXPECT_EQ(tested.decide(outcome), Decision::kRetry);
    waits.push_back(static_cast<unsigned>(steps_));
  }
  EXPECT_EQ(waits, c.waits);
  // Each wait offers "连接" and counts down, a text a second.
  for (const unsigned wait : c.waits) {
    // A wait of 5 is expected as one full look reading 5s, then bare status lines for 4, 3, 2 and
    // 1, then the working look.
    expected = concat({expected,
                       {status("● 重连中(等 " + std::to_string(wait) + "s)…"),
                        actions(true, true, false), icon(TrayIconKind::kWorking)}});
    // Starts one below the full length, which the look above already shows, and ends before 0. The
    // counter is unsigned, so a wait of 0 would wrap; the shortest in the table is 2.
    for (unsigned left = wait - 1; left > 0; --left)
      expected.push_back(status("● 重连中(等 " + std::to_string(left) + "s)…"));
    // The attempt that follows has the working look again.
    expected = concat({expected, {actions(false, true, false), icon(TrayIconKind::kWorking)}});
  }
  EXPECT_EQ(tray_.entries(), expected);
}

constexpr Outcome F = Outcome::kFailed;
constexpr Outcome T = Outcome::kTunnelEnded;

// In TunnelEndResetsTheCount three failures wait 2, 5 and 10, the ended tunnel waits 2 and clears
// the count, and the next failures start again at 2 and 5.
INSTANTIATE_TEST_SUITE_P(
    Policy, ScheduleTest,
    ::testing::Values(
        ScheduleCase{
            "FailuresClimbToThirtyAndStay", {F, F, F, F, F, F, F}, {2, 5, 10, 20, 30, 30, 30}},
        ScheduleCase{"TunnelEndResetsTheCount", {F, F, F, T, F, F}, {2, 5, 10, 2, 2, 5}},
        ScheduleCase{"TunnelEndsAgainAndAgain", {T, T, T}, {2, 2, 2}},
        ScheduleCase{"FailureAfterATunnelWaitsTwo", {T, F, F}, {2, 2, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

// Moves of the network, each at its second since the first: the waits
// before each restart.
struct MoveCase {
  const char* name;
  std::vector<int> at;          // seconds
  std::vector<unsigned> waits;  // seconds before the restart after each
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class MoveTest : public PolicyTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MoveTest, ThreeMovesAMinuteRestartAtOnceThenTheWaitsGrowUntilFiveCalmMinutes) {
  const MoveCase& c = GetParam();
  Settings::save(true, false);
  const auto start = ReconnectPolicy::Clock::now();
  ReconnectPolicy::Clock::time_point now = start;
  // The last argument is the policy's clock, which reads now by reference. The sleep only counts,
  // so waited seconds do not move that clock.
  ReconnectPolicy tested(
      tray_.shell(), tray_.state().flags, [this](unsigned) { ++steps_; }, {}, [&] { return now; });
  std::vector<unsigned> waits;
  for (const int second : c.at) {
    now = start + std::chrono::seconds(second);
    steps_ = 0;
    EXPECT_EQ(tested.decide(Outcome::kNetworkMoved), Decision::kRetry);
    waits.push_back(static_cast<unsigned>(steps_));
  }
  EXPECT_EQ(waits, c.waits);
}

// The step back to free restarts includes its limit: from second 3 to 303 is exactly 300 calm
// seconds and the wait is 0, while the 120 seconds up to 123 still lead on from 5 to 10.
INSTANTIATE_TEST_SUITE_P(
    Policy, MoveTest,
    ::testing::Values(
        MoveCase{"ThreeWithinAMinuteAreFree", {0, 10, 20}, {0, 0, 0}},
        MoveCase{"FlappingWaitsFiveTenThirty", {0, 1, 2, 3, 4, 5, 6}, {0, 0, 0, 5, 10, 30, 30}},
        MoveCase{"SpreadOverMinutesStayFree", {0, 50, 100, 150, 200}, {0, 0, 0, 0, 0}},
        MoveCase{"TwoMinutesCalmIsNotEnough", {0, 1, 2, 3, 123}, {0, 0, 0, 5, 10}},
        MoveCase{"FiveCalmMinutesReset", {0, 1, 2, 3, 303, 304}, {0, 0, 0, 5, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct StopCase {
  const char* name;
  bool auto_connect;
  bool stop_requested;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public PolicyTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, StopsAtOnceWithoutWaitingOrPosting) {
  const StopCase& c = GetParam();
  Settings::save(c.auto_connect, false);
  // Set before the policy is built, so the first decide() already meets the request.
  if (c.stop_requested) tray_.state().flags->request_stop();
  ReconnectPolicy tested = policy();
  for (const Outcome outcome : {F, T}) EXPECT_EQ(tested.decide(outcome), Decision::kStop);
  EXPECT_EQ(steps_, 0);
  // entries() first lets the UI thread finish what was posted, so an empty list means that nothing
  // was posted, not that it is still on its way.
  EXPECT_TRUE(tray_.entries().empty());
}

// Each case sets one condition to stop and leaves the other in favour of retrying, so either must
// be enough alone.
INSTANTIATE_TEST_SUITE_P(Policy, StopTest,
                         ::testing::Values(StopCase{"AutomaticModeOff", false, false},
                                           StopCase{"StopRequested", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvex::test
