// GIO's network monitor as the client follows it, in the test's own network
// namespace: the default route removed and restored as a laptop loses and
// finds its network.
#include "client/tunnel/network_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "tests/support/serving_thread.h"
#include "tests/support/standin_networkmanager.h"
#include "tests/support/system_bus.h"
#include "tests/support/test_network.h"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

// The watch on a thread of its own that plays the UI thread, noting what
// its listener is told.
class NetworkWatchTest : public ::testing::Test {
 protected:
  void start() {
    ui_ = std::make_unique<ServingThread>(
        "network watch", [this] { watch_ = NetworkWatch::start(); }, [this] { watch_.reset(); });
    subscription_ = watch_->listen([this](bool usable) {
      {
        std::lock_guard lock(mutex_);
        heard_.push_back(usable);
      }
      changed_.notify_all();
    });
  }

  // Waits until the listener has last been told `usable`.
  bool wait_told(bool usable) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit,
                             [&] { return !heard_.empty() && heard_.back() == usable; });
  }

  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return heard_.size();
  }

  // No NetworkManager on the system bus: GIO reads the kernel's routes.
  PrivateSystemBus system_bus_;
  TestNetwork network_;
  std::shared_ptr<NetworkWatch> watch_;
  std::unique_ptr<ServingThread> ui_;
  NetworkWatch::Subscription subscription_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> heard_;
};

TEST_F(NetworkWatchTest, FollowsTheDefaultRouteGoingAndComing) {
  start();
  EXPECT_TRUE(watch_->usable());

  network_.remove_default_route();
  ASSERT_TRUE(wait_told(false));
  EXPECT_FALSE(watch_->usable());

  network_.restore_default_route();
  ASSERT_TRUE(wait_told(true));
  EXPECT_TRUE(watch_->usable());
}

TEST_F(NetworkWatchTest, StartsUnusableWithoutADefaultRoute) {
  network_.remove_default_route();
  start();
  EXPECT_FALSE(watch_->usable());
  network_.restore_default_route();
  ASSERT_TRUE(wait_told(true));
}

TEST_F(NetworkWatchTest, ADroppedSubscriptionHearsNoMore) {
  start();
  NetworkWatch::Subscription second =
      watch_->listen([this](bool) { ADD_FAILURE() << "a dropped listener ran"; });
  second.reset();
  network_.remove_default_route();
  ASSERT_TRUE(wait_told(false));
  // The remaining listener still hears every change.
  network_.restore_default_route();
  ASSERT_TRUE(wait_told(true));
  EXPECT_GE(calls(), 2u);
}

// NetworkManager's connectivity check behind a captive portal: GIO derives
// PORTAL from Connectivity 2 with State 60 and tells its change to FULL
// (4 with 70) only through notify::connectivity, which the watch follows.
TEST_F(NetworkWatchTest, FollowsNetworkManagersPortalVerdictToFull) {
  using NM = StandInNetworkManager;
  NM network_manager(system_bus_, NM::kConnectivityPortal, NM::kStateConnectedSite);
  start();
  EXPECT_EQ(watch_->connectivity(), NetworkWatch::Connectivity::kPortal);
  EXPECT_TRUE(watch_->usable()) << "a portal's network is there, only closed";

  const std::size_t before = calls();
  network_manager.set(NM::kConnectivityFull, NM::kStateConnectedGlobal);
  std::unique_lock lock(mutex_);
  ASSERT_TRUE(changed_.wait_for(lock, kLimit, [&] { return heard_.size() > before; }));
  lock.unlock();
  EXPECT_EQ(watch_->connectivity(), NetworkWatch::Connectivity::kFull);

  network_manager.set(NM::kConnectivityPortal, NM::kStateConnectedSite);
  lock.lock();
  ASSERT_TRUE(changed_.wait_for(
      lock, kLimit, [&] { return watch_->connectivity() == NetworkWatch::Connectivity::kPortal; }));
}

}  // namespace
}  // namespace corvex::test
