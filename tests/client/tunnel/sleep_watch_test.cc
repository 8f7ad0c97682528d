// logind's sleep announcements and delay lock, with a stand-in logind on a
// private system bus.
#include "client/tunnel/sleep_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "tests/support/conn_output_capture.h"
#include "tests/support/serving_thread.h"
#include "tests/support/standin_logind.h"
#include "tests/support/system_bus.h"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;
const InhibitCall kExpectedLock{"sleep", "Corvex", "断开 VPN 隧道", "delay"};

// The watch on a thread of its own that plays the UI thread; the handlers
// keep the lock they are given and count the resumes.
class SleepWatchTest : public ::testing::Test {
 protected:
  void start() {
    ui_ = std::make_unique<ServingThread>(
        "sleep watch",
        [this] {
          watch_ = SleepWatch::start({
              .before_sleep =
                  [this](SleepLock lock) {
                    {
                      std::lock_guard guard(mutex_);
                      given_ = std::move(lock);
                    }
                    changed_.notify_all();
                  },
              .after_resume =
                  [this] {
                    {
                      std::lock_guard guard(mutex_);
                      ++resumes_;
                    }
                    changed_.notify_all();
                  },
          });
        },
        [this] { watch_.reset(); });
  }

  // Waits for the lock handed over before sleep; false when none came.
  bool wait_given() {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, kLimit, [&] { return given_.has_value(); });
  }

  bool wait_resumes(int count) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, kLimit, [&] { return resumes_ >= count; });
  }

  OutputCapture output_;
  PrivateSystemBus bus_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<SleepLock> given_;
  int resumes_ = 0;
  std::unique_ptr<SleepWatch> watch_;
  std::unique_ptr<ServingThread> ui_;
};

TEST_F(SleepWatchTest, HoldsADelayLockHandsItOverBeforeSleepAndTakesANewOneAfterResume) {
  StandInLogind logind(bus_);
  start();
  ASSERT_TRUE(logind.wait_for_locks(1, kLimit));
  EXPECT_EQ(logind.inhibit_calls(), std::vector<InhibitCall>{kExpectedLock});
  EXPECT_TRUE(logind.lock_held(0));

  logind.prepare_for_sleep(true);
  ASSERT_TRUE(wait_given());
  {
    std::lock_guard guard(mutex_);
    EXPECT_TRUE(given_->held());
  }
  // Whoever holds the handed-over lock holds the sleep back...
  EXPECT_FALSE(logind.wait_released(0, 300ms));
  // ...until it lets go of it.
  {
    std::lock_guard guard(mutex_);
    given_->release();
  }
  EXPECT_TRUE(logind.wait_released(0, kLimit));

  logind.prepare_for_sleep(false);
  ASSERT_TRUE(wait_resumes(1));
  ASSERT_TRUE(logind.wait_for_locks(2, kLimit));
  EXPECT_EQ(logind.inhibit_calls(), (std::vector<InhibitCall>{kExpectedLock, kExpectedLock}));
  EXPECT_TRUE(logind.lock_held(1));

  // The watch's end lets go of its lock too.
  ui_.reset();
  EXPECT_TRUE(logind.wait_released(1, kLimit));
  EXPECT_EQ(output_.err_lines(), std::vector<std::string>{});
}

// Two sleeps in quick succession: logind grants no lock while a sleep is
// under way, so the next one is asked for first thing after resume, and the
// resume is handed on (the tunnel starts again) only once it is held.
TEST_F(SleepWatchTest, ResumeIsHandedOnOnlyOnceTheNextLockIsHeld) {
  StandInLogind logind(bus_);
  start();
  ASSERT_TRUE(logind.wait_for_locks(1, kLimit));
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(wait_given());
  {
    std::lock_guard guard(mutex_);
    given_.reset();
  }
  logind.prepare_for_sleep(false);
  ASSERT_TRUE(wait_resumes(1));
  // Already answered when the resume came: no waiting here.
  EXPECT_EQ(logind.inhibit_calls().size(), 2u);
  EXPECT_TRUE(logind.lock_held(1));

  // The next sleep finds the lock held.
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(wait_given());
  std::lock_guard guard(mutex_);
  EXPECT_TRUE(given_->held());
}

TEST_F(SleepWatchTest, ARefusedLockChangesNothingButTheLockAndNothingIsSaid) {
  StandInLogind logind(bus_, StandInLogind::Locks::kRefused);
  start();
  ASSERT_TRUE(logind.wait_for_locks(1, kLimit));
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(wait_given());
  {
    std::lock_guard guard(mutex_);
    EXPECT_FALSE(given_->held());
  }
  logind.prepare_for_sleep(false);
  ASSERT_TRUE(wait_resumes(1));
  ASSERT_TRUE(logind.wait_for_locks(2, kLimit)) << "asked again after resume";
  EXPECT_EQ(output_.err_lines(), std::vector<std::string>{});
  EXPECT_EQ(output_.out_lines(), std::vector<std::string>{});
}

TEST_F(SleepWatchTest, WithoutASystemBusNothingHappensAndNothingIsSaid) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvex-test/system_bus_socket", 1);
  start();
  ui_.reset();
  {
    std::lock_guard guard(mutex_);
    EXPECT_FALSE(given_.has_value());
    EXPECT_EQ(resumes_, 0);
  }
  EXPECT_EQ(output_.err_lines(), std::vector<std::string>{});
  EXPECT_EQ(output_.out_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvex::test
