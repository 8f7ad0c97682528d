// HelperClient against a scripted helper: a one-connection Unix-socket server
// in a private temporary directory that records the client's bytes and sends
// a fixed reply. The real helper is exercised in helper_client_session_test.cc.
#include "client/tunnel/helper_client.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/unique_fd.h"
#include "tests/client/tunnel/session_outcome_print.h"
#include "tests/support/temp_dir.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using Kind = SessionOutcome::Kind;

constexpr auto kShortLimit = 100ms;

// A socket bound to `path`; listening only when `backlog` is given.
UniqueFd bind_unix(const std::filesystem::path& path, std::optional<int> backlog) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  EXPECT_LT(p.size(), sizeof addr.sun_path);
  p.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
  if (backlog) {
    EXPECT_EQ(::listen(fd.get(), *backlog), 0);
  }
  return fd;
}

UniqueFd connect_unix(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Serves one connection: reads the request up to its line feed, sends the
// scripted reply, then closes, or with `hold` first waits for the client to
// close its end, or with `close_unread` answers and closes before reading. The destructor wakes a
// server that is still waiting.
class ScriptedHelper {
 public:
  struct Script {
    std::string reply{};
    bool hold = false;
    bool close_unread = false;  // send the reply at once and close without reading
  };

  ScriptedHelper(const std::filesystem::path& path, Script script)
      : listener_(bind_unix(path, 4)), script_(std::move(script)) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    wake_read_.reset(p[0]);
    wake_write_.reset(p[1]);
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedHelper() {
    (void)write_all(wake_write_.get(), "x");  // the thread may have finished already
    if (thread_.joinable()) thread_.join();
  }

  // Every byte the client sent, once the server has finished with it.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // False when woken by the destructor instead.
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return fds[1].revents == 0;
  }

  // Appends one chunk; false at the end of the stream or on an error.
  bool read_some(int fd) {
    char buf[65536];
    if (!wait_readable(fd)) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  void serve() {
    if (!wait_readable(listener_.get())) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    if (script_.close_unread) {
      (void)write_all(conn.get(), script_.reply);
      return;
    }
    while (received_.find('\n') == std::string::npos && read_some(conn.get())) {
    }
    (void)write_all(conn.get(), script_.reply);  // the client may be gone already
    if (script_.hold) {
      while (read_some(conn.get())) {
      }
    }
  }

  UniqueFd listener_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  Script script_;
  std::string received_;
  std::thread thread_;
};

class HelperClientTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::filesystem::path socket_ = dir_ / "helper.sock";
  HelperClient client_{socket_.string()};
};

const protocol::TunnelCredentials kRequest{
    .host = "vpn.example.com",
    .port = "443",
    .username = "u-1",
    .ticket = "t-1",
    .trusted_cert = std::string(64, 'a'),
};

// ---- status ----------------------------------------------------------------

TEST_F(HelperClientTest, StatusReplies) {
  struct Case {
    const char* name;
    std::string reply;
    bool hold;
    bool running;
  } cases[] = {
      {"true with CRLF", "{\"running\":true}\r\n", false, true},
      {"true, spaced, no line feed", "  {\"running\":true} ", false, true},
      {"false", "{\"running\":false}\n", false, false},
      {"text true", "{\"running\":\"true\"}\n", false, false},
      {"number", "{\"running\":1}\n", false, false},
      {"missing member", "{\"ok\":true}\n", false, false},
      {"not an object", "[{\"running\":true}]\n", false, false},
      {"unauthorized", "{\"error\":\"unauthorized\"}\n", false, false},
      {"closed without reply", "", false, false},
      {"garbage", "garbage\n", false, false},
      {"text after the value", "{\"running\":true} x\n", false, false},
      {"only the first line counts", "{\"running\":false}\n{\"running\":true}\n", false, false},
      {"not UTF-8", "{\"running\":true,\"n\":\"\xff\"}\n", false, false},
      {"no reply at all", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(socket_);
    ScriptedHelper helper(socket_, {.reply = c.reply, .hold = c.hold});
    // Only the silent helper should ever meet the limit.
    EXPECT_EQ(client_.query_running(c.hold ? kShortLimit : kRequestTimeLimit), c.running);
    EXPECT_EQ(helper.received(), std::string("{\"cmd\":\"status\"}\n"));
    EXPECT_EQ(helper.received().size(), 17u);
  }
}

TEST_F(HelperClientTest, StatusGivesUpWhenTheHelperNeverAccepts) {
  // A listener that never accepts, its backlog of one taken by another peer:
  // connecting blocks until the limit.
  UniqueFd listener = bind_unix(socket_, 0);
  UniqueFd first = connect_unix(socket_);
  EXPECT_FALSE(client_.query_running(kShortLimit));
}

// Only the helper's "ok" means that it acted; anything else, and silence
// beyond the limit, is a failure that says what came back.
TEST_F(HelperClientTest, DisconnectIsDoneOnlyWhenTheHelperSaysOk) {
  struct Case {
    const char* name;
    std::string reply;
    bool hold;
    std::string error;  // empty: done
  } cases[] = {
      {"ok", "{\"ok\":true}\n", false, ""},
      {"ok with CRLF, spaced", " {\"ok\":true}\r\n", false, ""},
      {"ok, no line feed", "{\"ok\":true}", false, ""},
      {"unauthorized", "{\"error\":\"unauthorized\"}\n", false,
       "助手答复 {\"error\":\"unauthorized\"}"},
      {"ok false", "{\"ok\":false}\n", false, "助手答复 {\"ok\":false}"},
      {"ok as text", "{\"ok\":\"true\"}\n", false, "助手答复 {\"ok\":\"true\"}"},
      {"control characters shown escaped", "bad\x1b[2Jline\n", false, "助手答复 bad\\u001b[2Jline"},
      {"closed without reply", "", false, "助手未答复即关闭了连接"},
      {"no reply at all", "", true, "助手 1 秒内未答复"},
      {"only the first line counts", "{\"ok\":false}\n{\"ok\":true}\n", false,
       "助手答复 {\"ok\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(socket_);
    ScriptedHelper helper(socket_, {.reply = c.reply, .hold = c.hold});
    const Status done = client_.request_disconnect(c.hold ? kShortLimit : kRequestTimeLimit);
    EXPECT_EQ(done ? "" : done.error(), c.error);
    EXPECT_EQ(helper.received(), std::string("{\"cmd\":\"disconnect\"}\n"));
  }
}

// A helper that takes no connection (its queue full) cannot hold up a
// disconnect, the stop before quitting, beyond the limit either.
TEST_F(HelperClientTest, DisconnectGivesUpWhenTheHelperNeverAccepts) {
  UniqueFd listener = bind_unix(socket_, 0);
  UniqueFd first = connect_unix(socket_);
  const Status done = client_.request_disconnect(kShortLimit);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("连助手失败: ")) << done.error();
}

// What a helper (or something at its path) sends is taken in only up to a
// bound: a reply without end is no answer, a tunnel line without end ends
// the session without being passed on.
TEST_F(HelperClientTest, LinesAreReadOnlyUpToTheirBound) {
  {
    ScriptedHelper helper(
        socket_, {.reply = "{\"running\":true," + std::string(kMaxReplyBytes, ' ') + "}\n"});
    EXPECT_FALSE(client_.query_running());
  }
  {
    std::filesystem::remove(socket_);
    ScriptedHelper helper(socket_, {.reply = std::string(kMaxReplyBytes + 1, 'x')});
    const Status done = client_.request_disconnect();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "助手的答复过长");
  }
  {
    std::filesystem::remove(socket_);
    const std::string longest(kMaxOutputLineBytes, 'a');
    ScriptedHelper helper(socket_, {.reply = "first\n" + longest + "\n" + longest + "b\nnever\n"});
    std::vector<std::size_t> lengths;
    const SessionOutcome outcome = client_.run_session(
        kRequest, [&](std::string_view line) { lengths.push_back(line.size()); });
    EXPECT_EQ(outcome, (SessionOutcome{Kind::kEnded, ""}));
    EXPECT_EQ(lengths, (std::vector<std::size_t>{5, kMaxOutputLineBytes}));
  }
}

// ---- availability and failed connections ---------------------------------

TEST_F(HelperClientTest, AvailabilityFollowsTheFileAtThePath) {
  const auto target = dir_ / "target.sock";
  UniqueFd bound = bind_unix(target, std::nullopt);
  std::filesystem::create_symlink(target, dir_ / "link.sock");
  std::filesystem::create_symlink(dir_ / "nothing", dir_ / "dangling.sock");
  struct Case {
    std::filesystem::path path;
    bool available;
  } cases[] = {
      {target, true},
      {dir_ / "link.sock", true},
      {dir_ / "dangling.sock", false},
      {dir_ / "missing.sock", false},
      {dir_ / "no-dir" / "helper.sock", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HelperClient(c.path.string()).is_available(), c.available) << c.path;
  }
}

#if defined(__x86_64__)
// Runs the client's status query and disconnect request in a child that the
// kernel kills (SIGSYS) as soon as it calls connect().
int wait_status_of_child_without_connect(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_connect, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{.len = sizeof filter / sizeof filter[0], .filter = filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      ::_exit(2);
    }
    const HelperClient client(path);
    const bool any = client.query_running() || client.request_disconnect().ok();
    ::_exit(any ? 1 : 0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST_F(HelperClientTest, MissingSocketFileMeansNoConnectionAttempt) {
  const int missing = wait_status_of_child_without_connect(socket_.string());
  EXPECT_TRUE(WIFEXITED(missing) && WEXITSTATUS(missing) == 0) << missing;

  // The same child with a socket file present does try, and is killed: the
  // check above can see an attempt.
  UniqueFd bound = bind_unix(socket_, std::nullopt);
  const int present = wait_status_of_child_without_connect(socket_.string());
  EXPECT_TRUE(WIFSIGNALED(present) && WTERMSIG(present) == SIGSYS) << present;
}
#endif

TEST_F(HelperClientTest, SocketFileWithoutListener) {
  // Bound but never listening: the file stays, connections are refused.
  UniqueFd bound = bind_unix(socket_, std::nullopt);
  EXPECT_TRUE(client_.is_available());
  EXPECT_FALSE(client_.query_running());
  EXPECT_FALSE(client_.request_disconnect());
  bool called = false;
  const SessionOutcome outcome =
      client_.run_session(kRequest, [&](std::string_view) { called = true; });
  EXPECT_EQ(outcome, (SessionOutcome{Kind::kConnectFailed,
                                     "连助手失败: Connection refused (os error 111)"}));
  EXPECT_FALSE(called);
}

// ---- sessions ----------------------------------------------------------------

TEST_F(HelperClientTest, ConnectRequestBytes) {
  ScriptedHelper helper(socket_, {.reply = ""});
  const protocol::TunnelCredentials request{
      .host = "vpn.example.com",
      .port = "2382",
      .username = "张三",
      .ticket = "q\"b\\s\t\x01",
      .trusted_cert = "0123456789abcdef",
  };
  EXPECT_EQ(client_.run_session(request, [](std::string_view) {}).kind, Kind::kEnded);
  EXPECT_EQ(helper.received(),
            "{\"cmd\":\"connect\",\"host\":\"vpn.example.com\",\"port\":\"2382\","
            "\"realm\":\"radius\",\"ticket\":\"q\\\"b\\\\s\\t\\u0001\","
            "\"trusted_cert\":\"0123456789abcdef\",\"username\":\"张三\"}\n");
}

// Several pins travel as one string, "," between them, in their order.
TEST_F(HelperClientTest, ConnectRequestWithTwoPins) {
  ScriptedHelper helper(socket_, {.reply = ""});
  const std::string a(64, 'a'), b(64, 'b');
  const protocol::TunnelCredentials request{
      .host = "gw", .port = "443", .username = "u", .ticket = "t", .trusted_cert = b + "," + a};
  EXPECT_EQ(client_.run_session(request, [](std::string_view) {}).kind, Kind::kEnded);
  EXPECT_EQ(helper.received(),
            "{\"cmd\":\"connect\",\"host\":\"gw\",\"port\":\"443\",\"realm\":\"radius\","
            "\"ticket\":\"t\",\"trusted_cert\":\"" +
                b + "," + a + "\",\"username\":\"u\"}\n");
}

TEST_F(HelperClientTest, SessionOutputAndOutcome) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> lines;
    SessionOutcome outcome;
  } cases[] = {
      {"busy helper",
       "{\"error\":\"already connected\"}\n",
       {},
       {Kind::kRefused, "{\"error\":\"already connected\"}"}},
      {"spawn failure with CRLF",
       "{\"error\":\"spawn: No such file or directory (os error 2)\"}\r\n",
       {},
       {Kind::kRefused, "{\"error\":\"spawn: No such file or directory (os error 2)\"}"}},
      {"quoted error word in the output",
       "Connecting\nERROR: error without quotes\nsaid \"ERROR\"\nDEBUG: {\"error\":\"x\"}\nnever\n",
       {"Connecting", "ERROR: error without quotes", "said \"ERROR\""},
       {Kind::kRefused, "DEBUG: {\"error\":\"x\"}"}},
      {"all lines, then the end",
       "INFO:   Connected to gateway.\r\n\nINFO:   Tunnel is up and running.\n",
       {"INFO:   Connected to gateway.", "", "INFO:   Tunnel is up and running."},
       {Kind::kEnded, ""}},
      {"last line without line feed",
       "first\nlast words",
       {"first", "last words"},
       {Kind::kEnded, ""}},
      {"closed at once", "", {}, {Kind::kEnded, ""}},
      {"line that is not UTF-8", "good\nbad \xff\nlater\n", {"good"}, {Kind::kEnded, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(socket_);
    ScriptedHelper helper(socket_, {.reply = c.reply});
    std::vector<std::string> lines;
    const SessionOutcome outcome =
        client_.run_session(kRequest, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(HelperClientTest, RequestThatCannotBeWritten) {
  // A request larger than the socket buffers, to a helper that hangs up
  // without reading it: the write fails part-way (a SIGPIPE would kill the
  // test). A helper that refuses the peer answers first, and its answer is
  // the reason to report.
  struct Case {
    const char* name;
    std::string reply;
    Kind kind;
  } cases[] = {
      {"silent hang-up", "", Kind::kSendFailed},
      {"refused peer", "{\"error\":\"unauthorized\"}\n", Kind::kRefused},
  };
  protocol::TunnelCredentials request = kRequest;
  request.ticket.assign(2 << 20, 't');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(socket_);
    ScriptedHelper helper(socket_, {.reply = c.reply, .close_unread = true});
    const SessionOutcome outcome = client_.run_session(request, [](std::string_view) {});
    EXPECT_EQ(outcome.kind, c.kind);
    if (c.kind == Kind::kRefused) {
      EXPECT_EQ(outcome.text, "{\"error\":\"unauthorized\"}");
    } else {
      EXPECT_TRUE(outcome.text == os_error_text(EPIPE) || outcome.text == os_error_text(ECONNRESET))
          << outcome.text;
    }
  }
}

// The tunnel's lifeline must not leak into programs the client starts (an
// installer, say): a leaked copy would keep the tunnel up after the client
// closed its own.
TEST_F(HelperClientTest, SessionSocketIsCloseOnExec) {
  ScriptedHelper helper(socket_, {.reply = "one line\n"});
  std::vector<int> flags;
  client_.run_session(kRequest, [&](std::string_view) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_un addr{};
      socklen_t len = sizeof addr;
      // The client's end is the only unnamed Unix socket in this process.
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
          addr.sun_family == AF_UNIX && len == sizeof(sa_family_t)) {
        flags.push_back(::fcntl(fd, F_GETFD));
      }
    }
  });
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(flags[0] & FD_CLOEXEC);
}

}  // namespace
}  // namespace corvex
