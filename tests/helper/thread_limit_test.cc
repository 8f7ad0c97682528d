// When the system refuses the helper a thread: the helper is put into a pids
// cgroup of its own whose limit leaves room for exactly the threads and
// processes a step may get.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/wait.h"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

constexpr char kStatus[] = "{\"cmd\":\"status\"}\n";
constexpr char kRunningFalse[] = "{\"running\":false}\n";

class PidsCgroup {
 public:
  // Makes a new cgroup under the pids controller (cgroup v1, or v2 with pids
  // enabled at the root); nothing where this machine offers none.
  static std::optional<std::filesystem::path> make() {
    for (const std::filesystem::path base : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      if (!std::filesystem::exists(base / "cgroup.procs")) continue;
      if (base == "/sys/fs/cgroup" &&
          read_file(base / "cgroup.subtree_control").find("pids") == std::string::npos) {
        continue;
      }
      // Named at random, not by pid: every test process runs as pid 1 of a
      // namespace of its own, and cases run in parallel.
      std::random_device random;
      for (int attempt = 0; attempt < 16; ++attempt) {
        const auto dir = base / ("corvex-test-" + std::to_string(random()));
        if (::mkdir(dir.c_str(), 0755) == 0) {
          if (std::filesystem::exists(dir / "pids.max")) return dir;
          ::rmdir(dir.c_str());
          break;
        }
        if (errno != EEXIST) break;
      }
    }
    return std::nullopt;
  }

  explicit PidsCgroup(std::filesystem::path dir) : dir_(std::move(dir)) {}
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;
  ~PidsCgroup() {
    // Tasks killed just before may take a moment to leave.
    for (int i = 0; i < 500 && ::rmdir(dir_.c_str()) < 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  void add(pid_t pid) const { write_file(dir_ / "cgroup.procs", std::to_string(pid)); }
  void set_max(int max) const { write_file(dir_ / "pids.max", std::to_string(max)); }
  int current() const { return std::stoi(read_file(dir_ / "pids.current")); }

  // Threads of earlier steps end just after their client saw its answer.
  void wait_for_current(int expected) const {
    int last = 0;
    try {
      wait_until([&] { return (last = current()) == expected; },
                 "pids.current " + std::to_string(expected), kWaitLimit);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(std::string(e.what()) + ": it stays " + std::to_string(last));
    }
  }

 private:
  std::filesystem::path dir_;
};

class ThreadLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = PidsCgroup::make();
    if (!dir) GTEST_SKIP() << "no writable pids cgroup on this machine";
    cgroup_.emplace(*dir);
    helper_.emplace(HelperEnv{.extra = {stand_in_.env_entry()}});
    cgroup_->add(helper_->pid());
    base_ = cgroup_->current();  // the helper's accepting thread
  }

  std::optional<PidsCgroup> cgroup_;  // outlives the helper in it
  StandIn stand_in_;
  std::optional<HelperProcess> helper_;
  int base_ = 0;
};

TEST_F(ThreadLimit, ConnectionWithoutAThreadIsClosedAndTheHelperServesOn) {
  cgroup_->set_max(base_);
  EXPECT_EQ(exchange(kStatus), "");

  cgroup_->set_max(base_ + 1);
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
}

class TunnelThreadLimit : public ThreadLimit, public ::testing::WithParamInterface<int> {};

// Room for the connection's thread and the tunnel program (2), and for the
// watcher as well (3): the watcher or the output relay cannot start. The
// just-started program is stopped and reaped and the client told as for a
// program that could not be started.
TEST_P(TunnelThreadLimit, TunnelWithoutItsThreadsIsStoppedAndForgotten) {
  cgroup_->set_max(base_ + GetParam());
  EXPECT_EQ(exchange("{\"cmd\":\"connect\",\"host\":\"gw\"}\n"),
            "{\"error\":\"spawn: Resource temporarily unavailable (os error 11)\"}\n");
  // Nothing of the tunnel is left: program, watcher, file, held id.
  cgroup_->wait_for_current(base_);
  EXPECT_FALSE(std::filesystem::exists(protocol::kConfPath));

  cgroup_->set_max(base_ + 1);
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
}

INSTANTIATE_TEST_SUITE_P(Connect, TunnelThreadLimit, ::testing::Values(2, 3), [](const auto& info) {
  return std::string(info.param == 2 ? "no_watcher" : "no_output_relay");
});

}  // namespace
}  // namespace corvex::test
