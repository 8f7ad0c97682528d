// Many clients at once: simultaneous `connect` requests, idle connections
// up to and beyond the caps, floods from one user and from many, and a
// flood that leaves the helper without descriptors.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helper/connection_slots.h"
#include "helper/request_reader.h"
#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/login_state.h"
#include "tests/support/wait.h"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;
using helper::kMaxConnections;
using helper::kMaxConnectionsPerUser;
using helper::kReservedConnections;

constexpr char kStatus[] = "{\"cmd\":\"status\"}\n";
constexpr char kRunningFalse[] = "{\"running\":false}\n";
constexpr char kAlreadyConnected[] = "{\"error\":\"already connected\"}";

// Two clients send `connect` at the same moment, over and over: each time
// exactly one tunnel program starts and the other client is refused.
TEST(Concurrency, SimultaneousConnectsStartExactlyOneTunnel) {
  StandIn stand_in;
  HelperProcess helper({.extra = {stand_in.env_entry()}});
  const std::string request = "{\"cmd\":\"connect\",\"host\":\"gw\"}\n";
  constexpr int kRounds = 20;

  for (int round = 0; round < kRounds; ++round) {
    // Both connections are accepted and waiting for their request before
    // either is sent, so the two requests race inside the helper.
    UniqueFd a = connect_unix(), b = connect_unix();
    ASSERT_EQ(send_bytes(a.get(), request), 0);
    ASSERT_EQ(send_bytes(b.get(), request), 0);
    LineStream la(a.get()), lb(b.get());
    const auto first_a = la.next(), first_b = lb.next();
    ASSERT_TRUE(first_a && first_b);
    const bool a_refused = *first_a == kAlreadyConnected;
    const bool b_refused = *first_b == kAlreadyConnected;
    ASSERT_NE(a_refused, b_refused) << "round " << round << ": " << *first_a << " / " << *first_b;

    LineStream& refused = a_refused ? la : lb;
    LineStream& winner = a_refused ? lb : la;
    EXPECT_EQ(refused.next(), std::nullopt);
    ASSERT_EQ(exchange("{\"cmd\":\"disconnect\"}\n"), "{\"ok\":true}\n");
    winner.rest();
  }
  EXPECT_EQ(stand_in.runs().size(), static_cast<std::size_t>(kRounds));
}

// Opens `count` connections that send nothing and waits until the helper
// has given each a place and waits for its request.
std::vector<UniqueFd> open_idle(const HelperProcess& helper, int count, int already_idle) {
  std::vector<UniqueFd> idle;
  for (int i = 0; i < count; ++i) idle.push_back(connect_unix());
  wait_for_waiting_threads(helper.pid(), already_idle + count);
  return idle;
}

// Runs `scenario` until one run took clearly less than the request limit,
// at most three times. The helper closes an idle connection once the limit
// has passed, so a run that took longer (on a slow machine) may have lost
// the places it meant to hold on the way.
template <class Scenario>
auto within_request_limit(const HelperProcess& helper, Scenario scenario) {
  for (int attempt = 1;; ++attempt) {
    // The places of an earlier run are free again first.
    wait_until([&] { return threads_waiting_for_requests(helper.pid()) == 0; },
               "the places of an earlier run to be free", kWaitLimit);
    const auto started = std::chrono::steady_clock::now();
    auto result = scenario();
    if (std::chrono::steady_clock::now() - started < helper::kRequestTimeout * 3 / 4 ||
        attempt == 3)
      return result;
  }
}

// Idle connections do not keep others from being served, up to the cap of
// 256 (root has no cap of its own); beyond it a new connection is closed at
// once, while a refused peer is still told so (it never takes a place); a
// freed place serves again.
TEST(Concurrency, IdleConnectionsUpToTheCap) {
  HelperProcess helper;
  struct Replies {
    std::string below_cap, at_cap, refused_peer, freed, after_freeing;
  };
  const Replies replies = within_request_limit(helper, [&] {
    Replies r;
    auto idle = open_idle(helper, static_cast<int>(kMaxConnections) - 1, 0);
    r.below_cap = exchange(kStatus);
    auto last = open_idle(helper, 1, static_cast<int>(kMaxConnections) - 1);
    r.at_cap = exchange(kStatus);
    r.refused_peer = exchange_as(1, "").bytes;
    // One idle client ends its empty request; its place is free once it has
    // its answer.
    (void)::shutdown(idle.front().get(), SHUT_WR);
    r.freed = read_to_end(idle.front().get());
    r.after_freeing = exchange(kStatus);
    return r;
  });
  EXPECT_EQ(replies.below_cap, kRunningFalse);
  EXPECT_EQ(replies.at_cap, "");
  EXPECT_EQ(replies.refused_peer, "{\"error\":\"unauthorized\"}\n");
  EXPECT_EQ(replies.freed, "{\"error\":\"bad json\"}\n");
  EXPECT_EQ(replies.after_freeing, kRunningFalse);
}

// One user who keeps 300 connections open gets 16 places and no more:
// root and the desktop user are still answered. (Each sits at a seat of its
// own, the only way two ordinary users are served at once.)
TEST(Concurrency, OneUsersFloodLeavesRootAndTheDesktopUserServed) {
  Logind logind(Logind::Presence::kRunning);
  logind.set_user(1000, true);
  logind.set_user(1001, true, "seat1");
  HelperProcess helper;
  ConnectionFlood flood(1001, 300);
  wait_for_waiting_threads(helper.pid(), static_cast<int>(kMaxConnectionsPerUser));

  EXPECT_EQ(exchange(kStatus), kRunningFalse);
  EXPECT_EQ(exchange_as(1000, kStatus).bytes, kRunningFalse);
  EXPECT_LE(threads_waiting_for_requests(helper.pid()), static_cast<int>(kMaxConnectionsPerUser));
}

// Sixteen users with sixteen connections each would fill every place; the
// last places are kept for root (and the user at seat0). Sixteen users are
// served at once only on a machine with as many seats, each at one.
TEST(Concurrency, ManyUsersTogetherCannotLockRootOut) {
  Logind logind(Logind::Presence::kRunning);
  for (uid_t uid = 1001; uid <= 1016; ++uid)
    logind.set_user(uid, true, "seat" + std::to_string(uid - 1000));
  HelperProcess helper;
  std::vector<std::unique_ptr<ConnectionFlood>> floods;
  for (uid_t uid = 1001; uid <= 1016; ++uid) {
    floods.push_back(
        std::make_unique<ConnectionFlood>(uid, static_cast<int>(kMaxConnectionsPerUser)));
  }
  constexpr int kShared = static_cast<int>(kMaxConnections - kReservedConnections);
  wait_for_waiting_threads(helper.pid(), kShared);

  EXPECT_EQ(exchange(kStatus), kRunningFalse);
  EXPECT_LE(threads_waiting_for_requests(helper.pid()), kShared);
}

// Without logind, fifteen other users with sixteen connections each once
// filled every place but root's, the configured desktop user's included:
// now they are refused at once and hold no place at all.
TEST(Concurrency, OtherUsersWithoutLogindCannotLockTheConfiguredUserOut) {
  HelperProcess helper({.corvex_uid = "1000"});
  std::vector<std::unique_ptr<ConnectionFlood>> floods;
  for (uid_t uid = 1001; uid <= 1015; ++uid) {
    floods.push_back(
        std::make_unique<ConnectionFlood>(uid, static_cast<int>(kMaxConnectionsPerUser)));
  }
  EXPECT_EQ(exchange_as(1000, kStatus).bytes, kRunningFalse);
  EXPECT_EQ(threads_waiting_for_requests(helper.pid()), 0);
}

int open_descriptors(pid_t pid) {
  int count = 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return -1;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

// User and system CPU time of a process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;  // state ... cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

// A flood of connections under a low descriptor limit leaves the helper
// unable to accept the next one, which stays pending: the helper waits for
// descriptors instead of trying again at once. Each connection it did
// accept is closed at the request limit, so it works through the flood in
// waves, and serves again once it is through.
TEST(Concurrency, DescriptorShortageIsWaitedOutWithoutSpinning) {
  constexpr rlim_t kLimit = 16;
  HelperProcess helper({.max_descriptors = kLimit});
  // Served once before the flood. This also matters to the sanitizer build:
  // UndefinedBehaviorSanitizer needs two descriptors of its own the first
  // time it checks the dynamic type of an object (a connection thread's
  // state), and would take the helper down without them.
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
  const int idle_descriptors = open_descriptors(helper.pid());
  std::vector<UniqueFd> flood;
  for (int i = 0; i < 24; ++i) flood.push_back(connect_unix());
  const auto until = [](const std::function<bool()>& done, const char* what) {
    wait_until(done, what, kWaitLimit);
  };
  until([&] { return open_descriptors(helper.pid()) >= static_cast<int>(kLimit); },
        "the helper never ran out of descriptors");

  const long before = cpu_ticks(helper.pid());
  std::this_thread::sleep_for(1s);
  const long used = cpu_ticks(helper.pid()) - before;
  // A quarter of one core is far above waiting and far below spinning.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << "CPU ticks used in one second without descriptors";

  // The flood never sends a request; once the helper has dropped all of it,
  // it answers again.
  until([&] { return open_descriptors(helper.pid()) <= idle_descriptors; },
        "the flood was never dropped");
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
}

}  // namespace
}  // namespace corvex::test
