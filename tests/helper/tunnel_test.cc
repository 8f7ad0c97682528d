// `connect` end to end: the helper writes the configuration file, starts the
// stand-in openfortivpn from its PATH, relays both output streams and stops
// and cleans up the tunnel, with the stand-in recording what it was given.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/process_tree.h"
#include "tests/support/wait.h"

namespace corvex::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kStatus[] = "{\"cmd\":\"status\"}\n";
constexpr char kRunningTrue[] = "{\"running\":true}\n";
constexpr char kRunningFalse[] = "{\"running\":false}\n";
constexpr char kDigest[] = "5ac285ca6cd0f8994fc41c2836f7f9ff99114fc7bfdb2b45db05c490922c0aaa";
const std::vector<std::string> kDefaultOpening = {
    "INFO:   Connected to gateway.", "INFO:   Authenticated.", "INFO:   Tunnel is up and running."};

std::string connect_request(json fields) {
  fields["cmd"] = "connect";
  return fields.dump() + "\n";
}

json full_request(const std::string& host) {
  return {{"host", host},
          {"port", "10443"},
          {"username", "vpn-user"},
          {"ticket", "T-9f3a"},
          {"trusted_cert", kDigest}};
}

bool conf_exists() { return std::filesystem::exists(protocol::kConfPath); }

// A process of the test's that takes a given process id, which must be free
// (the next id the system hands out is steered through ns_last_pid, which
// needs a PID namespace of this test program's own). It keeps SIGTERM
// blocked, so a signal sent to it stays pending where the test can see it.
class ProcessWithId {
 public:
  explicit ProcessWithId(pid_t wanted) {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old);  // inherited by the child from the start
    write_file("/proc/sys/kernel/ns_last_pid", std::to_string(wanted - 1));
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid_ != wanted) {
      const pid_t got = pid_;
      end();
      throw std::runtime_error("got id " + std::to_string(got) + ", not " + std::to_string(wanted));
    }
  }
  ~ProcessWithId() { end(); }
  ProcessWithId(const ProcessWithId&) = delete;
  ProcessWithId& operator=(const ProcessWithId&) = delete;

  void end() noexcept {
    if (pid_ <= 0) return;
    (void)::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Whether `sig` is pending for the process (sent, not yet delivered).
  bool has_pending(int sig) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
        if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) return true;
      }
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// A client's `connect` connection.
struct Tunnel {
  explicit Tunnel(const std::string& request) : fd(connect_unix()), lines(fd.get()) {
    if (send_bytes(fd.get(), request) != 0) throw std::runtime_error("sending connect failed");
  }
  UniqueFd fd;
  LineStream lines;
};

// The helper forgets a tunnel once it has reaped it; a client that closed its
// connection has no event to wait for, so ask until it says so.
void expect_not_running_soon() {
  wait_until([] { return exchange(kStatus) == kRunningFalse; }, "the tunnel to be let go",
             kWaitLimit);
}

class TunnelTest : public ::testing::Test {
 protected:
  StandIn stand_in_;
  HelperProcess helper_{{.extra = {stand_in_.env_entry()}}};
};

TEST_F(TunnelTest, RunsTheProgramWithTheFileAndRelaysUntilDisconnect) {
  Tunnel tunnel(connect_request(full_request("gw.example")));
  for (const auto& expected : kDefaultOpening) EXPECT_EQ(tunnel.lines.next(), expected);

  // Asked on other connections while the tunnel streams.
  EXPECT_EQ(exchange(kStatus), kRunningTrue);
  struct stat st {};
  ASSERT_EQ(::stat(protocol::kConfPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const auto runs = stand_in_.runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  EXPECT_EQ(run.args, (std::vector<std::string>{"-c", "/run/corvex/of.conf", "--realm", "radius"}));
  EXPECT_EQ(run.conf, std::string("host = gw.example\nport = 10443\nusername = vpn-user\n"
                                  "password = T-9f3a\ntrusted-cert = ") +
                          kDigest + "\n");
  EXPECT_EQ(run.conf_mode, 0600u);
  // Nothing of the helper leaks into the tunnel program: no descriptor but
  // its standard streams, no blocked or ignored signal (the helper ignores
  // SIGPIPE).
  EXPECT_EQ(run.fds, "0 1 2");
  EXPECT_EQ(run.sig_blocked, "0000000000000000");
  EXPECT_EQ(run.sig_ignored, "0000000000000000");

  EXPECT_EQ(exchange("{\"cmd\":\"disconnect\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(tunnel.lines.rest(), std::vector<std::string>{"INFO:   Cancelling threads..."});
  // The id is cleared before the stream ends, so this answer is certain.
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
  EXPECT_FALSE(conf_exists());
  EXPECT_TRUE(stand_in_.runs().at(0).got_sigterm);
}

struct ValueCase {
  const char* name;
  json fields;
  std::string realm_arg;
  std::string conf;
  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

class RequestValues : public TunnelTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(RequestValues, ReachFileAndArguments) {
  const auto& c = GetParam();
  stand_in_.set_plan("gw", "out bye\n");
  json fields = c.fields;
  fields["host"] = "gw";
  Tunnel tunnel(connect_request(fields));
  EXPECT_EQ(tunnel.lines.rest(), std::vector<std::string>{"bye"});

  const auto runs = stand_in_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"-c", "/run/corvex/of.conf", "--realm", c.realm_arg}));
  EXPECT_EQ(runs[0].conf, c.conf);
}

INSTANTIATE_TEST_SUITE_P(
    Connect, RequestValues,
    ::testing::Values(
        ValueCase{"missing_values", json::object(), "radius",
                  "host = gw\nport = \nusername = \npassword = \ntrusted-cert = \n"},
        ValueCase{"port_as_number",
                  {{"port", 443}, {"username", "u"}},
                  "radius",
                  "host = gw\nport = \nusername = u\npassword = \ntrusted-cert = \n"},
        ValueCase{"realm_given",
                  {{"realm", "corp"}, {"port", "443"}},
                  "corp",
                  "host = gw\nport = 443\nusername = \npassword = \ntrusted-cert = \n"},
        ValueCase{"realm_empty",
                  {{"realm", ""}},
                  "",
                  "host = gw\nport = \nusername = \npassword = \ntrusted-cert = \n"},
        ValueCase{"realm_not_a_string",
                  {{"realm", 7}, {"ticket", "t=1 #x"}},
                  "radius",
                  "host = gw\nport = \nusername = \npassword = t=1 #x\ntrusted-cert = \n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelTest, RelaysBothStreamsAsWholeLinesUntilTheProgramExits) {
  stand_in_.set_plan("gw",
                     "out first\n"
                     "err-hex 6572722d6f6e650d0a\n"  // "err-one\r\n"
                     "out\n"
                     "out twice\n"
                     "err twice\n"
                     "out-hex 6372310d0a\n"        // "cr1\r\n"
                     "err-hex 657272207461696c\n"  // "err tail", no line feed
                     "out-hex 6f7574207461696c\n"  // "out tail", no line feed
                     "exit 3\n");
  Tunnel tunnel(connect_request({{"host", "gw"}}));
  const auto lines = tunnel.lines.rest();

  auto sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"", "cr1", "err tail", "err-one", "first", "out tail",
                                              "twice", "twice"}));
  // Each stream keeps its own order; the two interleave freely.
  auto order_of = [&](const std::vector<std::string>& stream) {
    std::vector<std::string> seen;
    for (const auto& l : lines) {
      if (std::find(stream.begin(), stream.end(), l) != stream.end()) seen.push_back(l);
    }
    return seen;
  };
  EXPECT_EQ(order_of({"first", "", "cr1", "out tail"}),
            (std::vector<std::string>{"first", "", "cr1", "out tail"}));
  EXPECT_EQ(order_of({"err-one", "err tail"}), (std::vector<std::string>{"err-one", "err tail"}));

  EXPECT_EQ(exchange(kStatus), kRunningFalse);
  EXPECT_FALSE(conf_exists());
}

// A program that exits right after a burst of error output: the stream ends
// only after every error line, not when standard output ends.
TEST_F(TunnelTest, ErrorLinesWrittenJustBeforeExitAreNotCutOff) {
  // All of it in one write, so the relay has 2000 lines to send when the
  // program is already gone.
  std::string burst;
  std::vector<std::string> expected;
  for (int i = 0; i < 2000; ++i) {
    expected.push_back("ERROR:  line " + std::to_string(i));
    burst += expected.back() + "\n";
  }
  std::string hex;
  for (unsigned char c : burst) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  stand_in_.set_plan("gw", "err-hex " + hex + "\nexit 1\n");
  Tunnel tunnel(connect_request({{"host", "gw"}}));
  EXPECT_EQ(tunnel.lines.rest(), expected);
}

TEST_F(TunnelTest, LineThatIsNotUtf8EndsOnlyItsOwnStream) {
  stand_in_.set_plan("gw",
                     "out ok1\n"
                     "out-hex ff0a\n"
                     "err still\n"
                     "out never\n"
                     "wait-term\n");
  Tunnel tunnel(connect_request({{"host", "gw"}}));
  std::vector<std::string> lines;
  while (std::find(lines.begin(), lines.end(), "still") == lines.end()) {
    auto line = tunnel.lines.next();
    ASSERT_TRUE(line) << "stream ended before the error stream's line";
    lines.push_back(*line);
  }
  EXPECT_EQ(exchange("{\"cmd\":\"disconnect\"}\n"), "{\"ok\":true}\n");
  for (auto& l : tunnel.lines.rest()) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"ok1", "still"}));
}

enum class LetGo { kClose, kShutdownSending };

class ClientLetsGo : public TunnelTest, public ::testing::WithParamInterface<LetGo> {};

TEST_P(ClientLetsGo, TerminatesTheTunnelAndLogsItsPid) {
  Tunnel tunnel(connect_request({{"host", "gw"}}));
  // After its opening lines the program has nothing to write until SIGTERM,
  // so it cannot die of a broken pipe before it has noted the signal.
  for (const auto& expected : kDefaultOpening) ASSERT_EQ(tunnel.lines.next(), expected);
  const pid_t pid = stand_in_.runs().at(0).pid;

  if (GetParam() == LetGo::kClose) {
    tunnel.fd.reset();
  } else {
    ASSERT_EQ(::shutdown(tunnel.fd.get(), SHUT_WR), 0);
  }
  EXPECT_TRUE(helper_.wait_for_stderr(
      "[corvex-helper] App 断开控制连接 → 结束隧道 pid=" + std::to_string(pid) + "\n"))
      << helper_.stderr_text();
  if (GetParam() == LetGo::kShutdownSending) {
    // Still reading: the program's last words arrive, then the end.
    const auto rest = tunnel.lines.rest();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "INFO:   Cancelling threads...");
    EXPECT_EQ(exchange(kStatus), kRunningFalse);
  } else {
    expect_not_running_soon();
  }
  EXPECT_TRUE(stand_in_.runs().at(0).got_sigterm);
  EXPECT_FALSE(conf_exists());
}

INSTANTIATE_TEST_SUITE_P(Connect, ClientLetsGo,
                         ::testing::Values(LetGo::kClose, LetGo::kShutdownSending),
                         [](const auto& info) {
                           return std::string(info.param == LetGo::kClose ? "close"
                                                                          : "shutdown_sending");
                         });

TEST_F(TunnelTest, SecondConnectIsRefusedAndLeavesTheFirstAlone) {
  Tunnel first(connect_request(full_request("gw.example")));
  ASSERT_EQ(first.lines.next(), kDefaultOpening[0]);
  const std::string conf_before = read_file(protocol::kConfPath);

  EXPECT_EQ(exchange(connect_request(full_request("other.example"))),
            "{\"error\":\"already connected\"}\n");
  EXPECT_EQ(stand_in_.runs().size(), 1u);
  EXPECT_EQ(read_file(protocol::kConfPath), conf_before);

  EXPECT_EQ(first.lines.next(), kDefaultOpening[1]);
  EXPECT_EQ(exchange("{\"cmd\":\"disconnect\"}\n"), "{\"ok\":true}\n");
  const auto rest = first.lines.rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "INFO:   Cancelling threads...");
}

// A line break would add keys of its own; no other control character
// belongs in a value either.
TEST_F(TunnelTest, ValueWithControlCharacterIsRefusedBeforeAnythingStarts) {
  const std::vector<std::string> values = {
      "a\nb", "a\rb", "ab\n", "a\tb", "a\x7f", "\x1b[0m", std::string("a\0b", 3)};
  for (const char* key : {"host", "port", "username", "ticket", "trusted_cert"}) {
    for (const auto& value : values) {
      json fields = full_request("gw");
      fields[key] = value;
      EXPECT_EQ(exchange(connect_request(fields)), "{\"error\":\"write conf failed\"}\n") << key;
    }
  }
  EXPECT_TRUE(stand_in_.runs().empty());
  EXPECT_FALSE(conf_exists());
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
}

// A client that stops reading while the program writes more than the
// connection holds: the helper gives that client up after its write limit
// and keeps draining the program's output, so `disconnect` still ends the
// tunnel and the helper forgets it.
TEST_F(TunnelTest, ClientThatStopsReadingCannotWedgeTheTunnel) {
  stand_in_.set_plan(
      "gw", "out-many 100000 INFO:   a line of output that nobody reads\nwait-term\nexit 0\n");
  Tunnel tunnel(connect_request({{"host", "gw"}}));
  // Nothing is read until the tunnel has gone.
  wait_until([&] { return !stand_in_.runs().empty(); }, "the program to start", kWaitLimit);
  EXPECT_EQ(exchange("{\"cmd\":\"disconnect\"}\n"), "{\"ok\":true}\n");
  expect_not_running_soon();
  // The program sits in a write to its full pipe until the relay gives the
  // client up, as long as the stop's grace, so it either gets to take its
  // SIGTERM or is killed once the grace is over.
  const auto run = stand_in_.runs().at(0);
  EXPECT_TRUE(run.got_sigterm ||
              helper_.stderr_text().find("隧道程序 pid=" + std::to_string(run.pid) +
                                         " 收到 SIGTERM 后 5 秒仍未结束 → SIGKILL") !=
                  std::string::npos)
      << helper_.stderr_text();
  EXPECT_FALSE(conf_exists());

  // What did reach the client is whole lines, and then the end.
  const auto lines = tunnel.lines.rest();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) ASSERT_EQ(line, "INFO:   a line of output that nobody reads");
  EXPECT_LT(lines.size(), 100000u);
}

// Kilobytes of the helper's peak resident memory so far.
long peak_memory_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A line of 100 MiB is relayed as its first 64 KiB, and the helper never
// holds more than that of it.
TEST_F(TunnelTest, EndlessLineIsCutNotBuffered) {
  stand_in_.set_plan("gw", "out-long 104857600\nout after\nexit 0\n");
  const long peak_before = peak_memory_kib(helper_.pid());
  Tunnel tunnel(connect_request({{"host", "gw"}}));
  const auto lines = tunnel.lines.rest();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(64 * 1024, 'x'));
  EXPECT_EQ(lines[1], "after");
  EXPECT_LT(peak_memory_kib(helper_.pid()) - peak_before, 16 * 1024) << "KiB more at the peak";
}

// The program ends while a process it started keeps its standard error
// open. The helper forgets the tunnel at the program's exit, and a later
// `disconnect` signals nothing, not even a process that has taken the
// program's id in the meantime. (This test program runs in a PID namespace
// of its own, so the id can be handed out again on purpose.)
TEST_F(TunnelTest, ExitedProgramsIdIsNeverSignalled) {
  stand_in_.set_plan("gw", "out started\norphan-holds-stderr\nexit 0\n");
  Tunnel tunnel(connect_request({{"host", "gw"}}));
  ASSERT_EQ(tunnel.lines.next(), "started");
  const pid_t pid = stand_in_.runs().at(0).pid;
  // Reaped: its /proc entry is gone.
  wait_until([pid] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); },
             "the program to be reaped", kWaitLimit);
  ProcessWithId other(pid);
  EXPECT_EQ(exchange("{\"cmd\":\"disconnect\"}\n"), "{\"ok\":true}\n");
  EXPECT_FALSE(other.has_pending(SIGTERM));

  // Despite the open standard error, the tunnel is over, for the client too.
  expect_not_running_soon();
  EXPECT_EQ(tunnel.lines.rest(), std::vector<std::string>{});
}

// A gateway that never answers openfortivpn's logout keeps the program from
// ending on SIGTERM, and pppd, in a session of its own, is reached by no
// signal to the helper's group. The stop kills the program once its time is
// up and then the child that outlived it, by the handle taken while it was
// the program's child; only then is the tunnel let go, and the next
// connect starts one.
TEST_F(TunnelTest, ProgramThatIgnoresSigtermIsKilledAndSoIsItsSessionChild) {
  stand_in_.set_plan("gw",
                     "session-child\nout INFO:   Tunnel is up and running.\nwait-term\n"
                     "pause 600000\n");
  Tunnel tunnel(connect_request({{"host", "gw"}}));
  ASSERT_EQ(tunnel.lines.next(), "INFO:   Tunnel is up and running.");
  const auto run = stand_in_.runs().at(0);
  ASSERT_GT(run.session_child, 0);

  EXPECT_EQ(exchange("{\"cmd\":\"disconnect\"}\n"), "{\"ok\":true}\n");
  // The stream ends only once both are gone, and the tunnel with them.
  EXPECT_EQ(tunnel.lines.rest(), std::vector<std::string>{});
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
  EXPECT_TRUE(has_ended(run.pid));
  EXPECT_TRUE(has_ended(run.session_child));
  EXPECT_TRUE(stand_in_.runs().at(0).got_sigterm);
  const std::string log = helper_.stderr_text();
  EXPECT_NE(log.find("[corvex-helper] 隧道程序 pid=" + std::to_string(run.pid) +
                     " 收到 SIGTERM 后 5 秒仍未结束 → SIGKILL\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[corvex-helper] 隧道程序的子进程 pid=" + std::to_string(run.session_child) +
                     " 未随之结束 → SIGKILL\n"),
            std::string::npos)
      << log;

  Tunnel next(connect_request(full_request("gw.example")));
  EXPECT_EQ(next.lines.next(), kDefaultOpening[0]);
}

struct SpawnCase {
  const char* name;
  bool place_unexecutable_program;
  const char* reply;
  friend void PrintTo(const SpawnCase& c, std::ostream* os) { *os << c.name; }
};

class SpawnFailure : public ::testing::TestWithParam<SpawnCase> {};

TEST_P(SpawnFailure, ReportsTheSystemErrorAndRemovesTheFile) {
  const auto& c = GetParam();
  TempDir bin;
  if (c.place_unexecutable_program) write_file(bin / "openfortivpn", "#!/bin/sh\n");
  HelperProcess helper({.path = bin.path().string()});

  EXPECT_EQ(exchange(connect_request(full_request("gw"))), c.reply);
  EXPECT_FALSE(conf_exists());
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
}

INSTANTIATE_TEST_SUITE_P(
    Connect, SpawnFailure,
    ::testing::Values(SpawnCase{"not_on_path", false,
                                "{\"error\":\"spawn: No such file or directory (os error 2)\"}\n"},
                      SpawnCase{"not_executable", true,
                                "{\"error\":\"spawn: Permission denied (os error 13)\"}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvex::test
