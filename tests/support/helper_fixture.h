// Runs the real corvex-helper for tests, on its real socket path, and talks
// to it over raw sockets.
//
// The helper's paths are fixed (/run/corvex/helper.sock, /run/corvex/of.conf),
// so every test program that starts it first moves into a private mount
// namespace with its own empty /run/corvex. ctest runs each test case as a
// process of its own, so parallel tests never see each other's helper.
//
// Use from a test program:
//
//   # CMake: link corvex_test_support, build the programs first
//   add_dependencies(my_tests corvex-helper corvex_stand_in_openfortivpn)
//
//   int main(int argc, char** argv) { return corvex::test::helper_test_main(argc, argv); }
//
//   TEST(Mine, Status) {
//     corvex::test::HelperProcess helper;                 // waits until it listens
//     EXPECT_EQ(corvex::test::exchange("{\"cmd\":\"status\"}\n"), "{\"running\":false}\n");
//   }
//
// Everything here throws std::runtime_error when the helper or a socket does
// not behave (GoogleTest reports that as a failure of the running test), and
// every wait is bounded by a deadline.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "protocol/messages.h"

namespace corvex::test {

// How long any wait for another process may take before the test fails.
inline constexpr std::chrono::seconds kWaitLimit{20};

// Moves this process into a private mount namespace (propagation private, so
// nothing leaks back to the machine) with an empty tmpfs of mode 0755 on
// /run/corvex and another on /etc/corvex (where a test writes the
// organisation's configuration that the helper reads), creating those
// directories on the machine first if they are missing. Call it first thing in main(), before any
// thread starts: a new mount namespace belongs to the calling thread and to the processes it starts
// afterwards. Needs root.
void enter_private_run_dir();

// main() for test programs that use the helper: GoogleTest's flags, the
// private run directory (not when only listing tests, as test discovery at
// build time does), then every test.
int helper_test_main(int argc, char** argv);

// The built helper program (CORVEX_BINARY_DIR/helper/corvex-helper).
std::filesystem::path helper_binary();
// The folder holding the built stand-in tunnel program, named "openfortivpn"
// (source in tests/support/standin; see helper_standin.h).
std::filesystem::path stand_in_dir();
inline constexpr char kSystemPath[] =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The whole environment the helper runs with; nothing else is passed on.
struct HelperEnv {
  std::optional<std::string> corvex_uid{};  // CORVEX_UID; unset when empty
  // PATH: by default the stand-in comes first, so a `connect` runs it. Use
  // kSystemPath for Debian's real openfortivpn, or an empty folder for none.
  std::string path = stand_in_dir().string() + ":" + kSystemPath;
  // Further "NAME=value" entries. Without a DBUS_SYSTEM_BUS_ADDRESS among
  // them the helper gets one that leads nowhere, never the machine's bus.
  std::vector<std::string> extra{};
  // The limit on open descriptors (RLIMIT_NOFILE) it starts with, when set.
  std::optional<rlim_t> max_descriptors{};
  // The file mode creation mask it starts with, when set.
  std::optional<mode_t> umask{};
};

// The helper as a child process of the test, in a process group of its own,
// with standard input from /dev/null and standard error captured.
class HelperProcess {
 public:
  enum class Wait { kListening, kNothing };

  // Starts the helper. With kListening (the default) it returns once the
  // helper has logged that it listens, so the socket accepts; it throws,
  // with the helper's standard error, if the helper exits or stays silent
  // until kWaitLimit.
  explicit HelperProcess(HelperEnv env = {}, Wait wait = Wait::kListening);
  // Kills the helper's whole process group (the helper and any tunnel
  // program it started) and reaps the helper. A helper that had already
  // ended by itself, unless wait_exit() saw it, fails the running test.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything the helper wrote to standard error so far.
  std::string stderr_text() const;
  // Waits until standard error holds `needle`; false if the deadline passes
  // or the helper closed its standard error first.
  bool wait_for_stderr(std::string_view needle,
                       std::chrono::milliseconds timeout = kWaitLimit) const;
  // Waits for the helper to exit by itself and returns its wait status (as
  // from waitpid); throws after `timeout`.
  int wait_exit(std::chrono::milliseconds timeout = kWaitLimit);

 private:
  void read_stderr(UniqueFd pipe);
  void stop();

  pid_t pid_ = -1;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string stderr_;
  bool stderr_closed_ = false;
  std::thread reader_;
};

// Connects to a Unix stream socket; throws on failure.
UniqueFd connect_unix(const std::string& path = protocol::kSocketPath);
// Sends all bytes; returns 0 or the errno (never raises SIGPIPE).
int send_bytes(int fd, std::string_view bytes);
// Reads until the peer ends the stream, or reports ECONNRESET (what a Unix
// socket reports when the helper closes with unread request bytes). Throws
// after `timeout`.
std::string read_to_end(int fd, std::chrono::milliseconds timeout = kWaitLimit);
// Connects to the helper, sends `request` and reads the reply to the end. A
// failed send (the helper closed at once) is not an error: the reply tells.
std::string exchange(std::string_view request);

// Lines of a streaming connection (a `connect`), one at a time.
class LineStream {
 public:
  explicit LineStream(int fd) : fd_(fd) {}
  // The next line without its line feed; a last line without one counts as a
  // line. Nothing at the end of the stream. Throws after `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = kWaitLimit);
  // Every remaining line until the end of the stream.
  std::vector<std::string> rest(std::chrono::milliseconds timeout = kWaitLimit);

 private:
  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

// A client's `connect` connection, held as long as the tunnel is wanted.
struct TunnelConnection {
  // Connects and sends `request`; throws when either fails.
  explicit TunnelConnection(std::string_view request);
  // Returns as the client reads the up line, no later; throws when the
  // stream ends first.
  void wait_until_up();
  // Lets go of the tunnel and reads what is left until the helper ends it.
  void stop();

  UniqueFd fd;
  LineStream lines;
};

// What a client running as another user got from the helper.
struct PeerReply {
  bool connected = false;  // false: connect() itself failed
  std::string bytes;       // everything read until the end of the stream
};

// Forks a client that switches to `uid` (and the same gid, no supplementary
// groups) before it connects to the helper, sends `request` (nothing at all
// when empty, without closing its sending side), reads to the end of the
// stream and reports back through a pipe. Throws if the child fails
// otherwise or does not finish in time.
PeerReply exchange_as(uid_t uid, std::string_view request);

// Runs `action` in a forked child that has switched to `uid` (and the same
// gid, no supplementary groups) and returns its errno, 0 on success. The
// action may only make system calls: the test program has threads.
int errno_as(uid_t uid, int (*action)());

// A process of user `uid` that keeps `count` connections to the helper
// open, sending nothing on them, and a few times a second opens a new one
// for each that the helper has closed: a peer that tries to take every
// place the helper has. Ends, with its connections, when destroyed.
class ConnectionFlood {
 public:
  // Returns once the first `count` connections are open (or refused).
  ConnectionFlood(uid_t uid, int count);
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

 private:
  void stop();

  pid_t pid_ = -1;
};

// Threads of `helper` that are blocked waiting for a request (in poll), as
// seen in /proc; -1 when the helper is gone.
int threads_waiting_for_requests(pid_t helper);
// Waits until at least `count` of them are, and returns how many; throws
// after kWaitLimit.
int wait_for_waiting_threads(pid_t helper, int count);

}  // namespace corvex::test
