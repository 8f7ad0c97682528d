// Many clients at once: simultaneous `connect` requests and idle connections
// up to and beyond the cap.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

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

// Threads of the helper that are blocked waiting for a request (in poll),
// as seen in /proc.
int threads_waiting_for_requests(pid_t helper) {
  int waiting = 0;
  const std::string tasks = "/proc/" + std::to_string(helper) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/syscall");
    long number = -1;
    if (in >> number && (number == SYS_poll || number == SYS_ppoll)) ++waiting;
  }
  ::closedir(dir);
  return waiting;
}

// Opens `count` connections that send nothing and waits until the helper
// has given each a place and waits for its request.
std::vector<UniqueFd> open_idle(const HelperProcess& helper, int count, int already_idle) {
  std::vector<UniqueFd> idle;
  for (int i = 0; i < count; ++i) idle.push_back(connect_unix());
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (threads_waiting_for_requests(helper.pid()) < already_idle + count) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("idle connections not seen");
    std::this_thread::sleep_for(10ms);
  }
  return idle;
}

// Idle connections do not keep others from being served, up to the cap of
// 256; beyond it a new connection is closed at once, while a refused peer is
// still told so (it never takes a place); a freed place serves again.
TEST(Concurrency, IdleConnectionsUpToTheCap) {
  HelperProcess helper;
  auto idle = open_idle(helper, 255, 0);
  EXPECT_EQ(exchange(kStatus), kRunningFalse);

  auto last = open_idle(helper, 1, 255);
  EXPECT_EQ(exchange(kStatus), "");
  EXPECT_EQ(exchange_as(1, "").bytes, "{\"error\":\"unauthorized\"}\n");

  // One idle client ends its empty request; its place is free once it has
  // its answer.
  ASSERT_EQ(::shutdown(idle.front().get(), SHUT_WR), 0);
  EXPECT_EQ(read_to_end(idle.front().get()), "{\"error\":\"bad json\"}\n");
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
}

}  // namespace
}  // namespace corvex::test
