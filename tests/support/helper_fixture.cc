#include "tests/support/helper_fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "base/io.h"
#include "config/organisation_config.h"
#include "protocol/tunnel_output.h"
#include "tests/support/private_etc.h"

namespace corvex::test {
namespace {

using Clock = std::chrono::steady_clock;

// The default argument reads errno at the call, before the work in the body can change it. Pass
// err when other calls came in between.
[[noreturn]] void fail(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + os_error_text(err));
}

// Rounds up, so 0 means that the deadline has passed: 0.4 ms left gives 1. Rounding down would
// report a timeout too early.
int millis_left(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits until `fd` is readable; false when the deadline passed.
bool wait_readable(int fd, Clock::time_point deadline) {
  // The time left is worked out anew in each round, so a signal that interrupts poll() does not
  // lengthen the wait.
  for (;;) {
    const int ms = millis_left(deadline);
    if (ms == 0) return false;
    struct pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
    const int r = ::poll(&pfd, 1, ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) fail("poll");
  }
}

// One read after waiting; 0 at the end of the stream (ECONNRESET included).
ssize_t read_some(int fd, char* buf, std::size_t size, Clock::time_point deadline,
                  const char* what) {
  for (;;) {
    if (!wait_readable(fd, deadline)) throw std::runtime_error(std::string("timed out ") + what);
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return n;
    if (errno == ECONNRESET) return 0;
    if (errno != EINTR && errno != EAGAIN) fail(what);
  }
}

// A close-on-exec pipe: read end, write end.
std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) fail("pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The helper's socket address, for children that connect after fork.
sockaddr_un helper_address() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ::memcpy(addr.sun_path, protocol::kSocketPath, sizeof protocol::kSocketPath);
  return addr;
}

// In a forked child: becomes `uid`, with the same gid and no supplementary
// groups. System calls only.
bool become(uid_t uid) {
  // The order matters: changing groups and gid needs the privilege that setuid() gives up, so the
  // uid comes last.
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

}  // namespace

void enter_private_run_dir() {
  if (::unshare(CLONE_NEWNS) < 0) fail("unshare(CLONE_NEWNS) (the helper tests need root)");
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) fail("make / private");
  if (::mkdir(protocol::kRunDir, 0755) < 0 && errno != EEXIST) fail("mkdir /run/corvex");
  if (::mount("tmpfs", protocol::kRunDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") < 0) {
    fail("mount tmpfs on /run/corvex");
  }
  // The machine's own /etc/corvex, if it has one, must not steer the
  // helper under test; a test writes its organisation's files here. Where
  // the machine has none, this namespace alone gets the mount point.
  lend_etc_corvex();
  if (::mount("tmpfs", config::kConfigDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") < 0) {
    fail("mount tmpfs on /etc/corvex");
  }
}

int helper_test_main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The flag is known only after InitGoogleTest() has parsed the arguments. Listing the tests
  // starts no helper, so it works without root.
  if (!GTEST_FLAG_GET(list_tests)) {
    try {
      enter_private_run_dir();
    } catch (const std::exception& e) {
      fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}

std::filesystem::path helper_binary() {
  return std::filesystem::path(CORVEX_BINARY_DIR) / "helper" / "corvex-helper";
}

std::filesystem::path stand_in_dir() {
  return std::filesystem::path(CORVEX_BINARY_DIR) / "tests" / "standin";
}

// Everything the child needs is built before fork(), as it may not allocate afterwards. The helper
// gets just the entries collected here, not the test's own environment.
HelperProcess::HelperProcess(HelperEnv env, Wait wait) {
  std::vector<std::string> entries = {"PATH=" + env.path};
  if (env.corvex_uid) entries.push_back("CORVEX_UID=" + *env.corvex_uid);
  entries.insert(entries.end(), env.extra.begin(), env.extra.end());
  // The machine's own system bus never: where systemd-resolved serves this
  // machine's DNS, the helper would hand a test tunnel's DNS to it. A test
  // that wants a bus names its private one.
  constexpr std::string_view kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS=";
  const auto names_bus = [&](const std::string& entry) { return entry.starts_with(kBusVariable); };
  if (std::none_of(env.extra.begin(), env.extra.end(), names_bus)) {
    entries.push_back(std::string(kBusVariable) + "unix:path=/nonexistent/corvex-test-no-bus");
  }
  // Sanitizer settings of the test run reach the helper too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = ::getenv(name)) entries.push_back(std::string(name) + "=" + value);
  }
  // These pointers lead into the strings of entries, so entries must not change from here until
  // the exec.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = helper_binary().string();
  char* argv[] = {program.data(), nullptr};

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) fail("pipe");
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) fail("open /dev/null");

  const auto max_fds = env.max_descriptors;
  const auto mask = env.umask;
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here: the test program has threads.
    ::setpgid(0, 0);
    // Set between fork and exec, so the limit binds the helper and not the test. Exit status 126
    // means the limit was refused, 127 that the program could not be run.
    if (max_fds) {
      const struct rlimit limit = {.rlim_cur = *max_fds, .rlim_max = *max_fds};
      if (::setrlimit(RLIMIT_NOFILE, &limit) < 0) ::_exit(126);
    }
    if (mask) ::umask(*mask);
    ::dup2(null_in.get(), STDIN_FILENO);
    ::dup2(write_end.get(), STDERR_FILENO);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  (void)::setpgid(pid_, pid_);  // also here, so that stop() never races the child's own call
  // While this process held a write end, the pipe would never reach its end, and wait_exit() and
  // the join in stop() would wait in vain.
  write_end.reset();
  reader_ =
      std::thread([this, pipe = std::move(read_end)]() mutable { read_stderr(std::move(pipe)); });

  // Waiting for this line means that a test can connect at once. With the other Wait value the
  // constructor returns right after the fork, and the test must wait for itself.
  if (wait == Wait::kListening && !wait_for_stderr(std::string("[corvex-helper] listening on ") +
                                                   protocol::kSocketPath + "\n")) {
    const std::string text = stderr_text();
    stop();  // no destructor runs for a constructor that throws
    throw std::runtime_error("corvex-helper did not start listening; its stderr:\n" + text);
  }
}

HelperProcess::~HelperProcess() { stop(); }

// May be called more than once: after the first call reaped_ is set and the reader joined. It
// handles a helper that still runs, one that ended unexpectedly and one already collected by
// wait_exit(). The negative pid reaches the helper's whole process group, including children that
// stayed in it.
void HelperProcess::stop() {
  if (!reaped_) {
    // The helper must never end by itself while it serves (a client gone, a
    // thread refused, ...); wait_exit() is for tests that expect it to.
    int status = 0;
    // WNOHANG returns the pid only if the helper has already ended; 0 means it still runs, as it
    // should, and the kill below ends it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      ADD_FAILURE() << "corvex-helper ended during the test (wait status " << status
                    << "); its stderr:\n"
                    << stderr_text();
    }
  }
  if (!reaped_) {
    (void)::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  } else {
    (void)::kill(-pid_, SIGKILL);  // a tunnel program it may have left behind
  }
  reaped_ = true;
  // The join comes after the kill because the reader returns only once the last write end of the
  // pipe is closed.
  if (reader_.joinable()) reader_.join();
}

void HelperProcess::read_stderr(UniqueFd pipe) {
  char buf[4096];
  for (;;) {
    // Reading happens outside the lock, so a quiet helper does not block stderr_text() or the
    // waits.
    const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    // A read error counts as the end of the stream too, so that waiting tests wake up instead of
    // running into their limit.
    if (n <= 0) {
      stderr_closed_ = true;
      changed_.notify_all();
      return;
    }
    stderr_.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

std::string HelperProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

// Searches all the text since the start, so a message that came before the call matches at once.
// The wait also ends when the stream closes; the second search then tells a match from a helper
// that ended without writing it.
bool HelperProcess::wait_for_stderr(std::string_view needle,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return stderr_.find(needle) != std::string::npos || stderr_closed_;
  }) && stderr_.find(needle) != std::string::npos;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its kin: exit code 1 arrives
// as 256. Setting reaped_ keeps stop() from reporting this exit as a failure. Call it once; a
// second waitpid() has no child to collect and throws.
int HelperProcess::wait_exit(std::chrono::milliseconds timeout) {
  // The helper's standard error closes when it exits (a tunnel program it
  // started has its own pipes), so that is the event to wait for.
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return stderr_closed_; })) {
      throw std::runtime_error("corvex-helper did not exit");
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  reaped_ = true;
  return status;
}

UniqueFd connect_unix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail("socket");
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // One byte must stay free for the closing zero, which the copy below includes; a path as long as
  // the array is therefore refused.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  ::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    fail("connect " + path);
  }
  return fd;
}

int send_bytes(int fd, std::string_view bytes) { return write_all(fd, bytes); }

std::string read_to_end(int fd, std::chrono::milliseconds timeout) {
  // One deadline covers the whole stream, so a peer that sends a byte now and then cannot stretch
  // the wait.
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[8192];
  while (const ssize_t n =
             read_some(fd, buf, sizeof buf, deadline, "reading to the end of the stream")) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Returns once the helper closes the connection; if it keeps it open, read_to_end() throws at its
// limit.
std::string exchange(std::string_view request) {
  const UniqueFd fd = connect_unix();
  // A helper that closes without reading makes the send fail; what it
  // answered (maybe nothing) is still there to read.
  (void)send_bytes(fd.get(), request);
  return read_to_end(fd.get());
}

TunnelConnection::TunnelConnection(std::string_view request) : fd(connect_unix()), lines(fd.get()) {
  if (send_bytes(fd.get(), request) != 0) throw std::runtime_error("sending connect failed");
}

void TunnelConnection::wait_until_up() {
  for (;;) {
    const auto line = lines.next();
    if (!line) throw std::runtime_error("the stream ended before the tunnel was up");
    if (*line == protocol::kTunnelUpLine) return;
  }
}

void TunnelConnection::stop() {
  if (::shutdown(fd.get(), SHUT_WR) != 0) throw std::runtime_error("shutdown failed");
  lines.rest();
}

// With "a\nb" buffered, the first call returns "a" and keeps "b"; at the end of the stream the
// next returns "b", and the one after that nullopt. An empty line is an empty string, not nullopt.
// A line already buffered is returned even when the time is up, since the deadline is checked only
// before a read.
std::optional<std::string> LineStream::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      return line;
    }
    if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, {});
    }
    char buf[4096];
    const ssize_t n = read_some(fd_, buf, sizeof buf, deadline, "waiting for a line");
    if (n == 0) eof_ = true;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// All lines share one deadline. Once it has passed, next() gets a zero or negative time: it still
// hands out buffered lines, then throws unless the stream has ended.
std::vector<std::string> LineStream::rest(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> lines;
  while (auto line =
             next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
    lines.push_back(std::move(*line));
  }
  return lines;
}

// Runs in a forked child because giving up root cannot be undone and would hit the whole test
// program. A refused connection is a result, not an error: it comes back with connected false and
// no bytes.
PeerReply exchange_as(uid_t uid, std::string_view request) {
  auto [read_end, write_end] = make_pipe();
  const sockaddr_un addr = helper_address();
  const auto deadline = Clock::now() + kWaitLimit;

  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Only system calls from here: the test program has threads. The report
    // is one byte ('C' connected, 'N' not) and then the reply bytes.
    const int out = write_end.get();
    // The exit codes tell where the child gave up: 3 changing user, 4 the socket, 5 the deadline,
    // 6 writing the report. The message below shows the raw wait status, so code 3 reads as 768.
    if (!become(uid)) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ::_exit(4);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
      (void)!::write(out, "N", 1);
      ::_exit(0);
    }
    (void)!::write(out, "C", 1);
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      // A failed send ends the sending but not the exchange: the helper may have answered before
      // it closed. MSG_NOSIGNAL turns the signal for a closed peer into this error.
      if (n < 0 && errno != EINTR) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (;;) {
      struct pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
      const int ms = millis_left(deadline);
      if (ms == 0) ::_exit(5);
      const int r = ::poll(&pfd, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) ::_exit(5);
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of stream, or reset
      if (::write(out, buf, static_cast<std::size_t>(n)) != n) ::_exit(6);
    }
    ::_exit(0);
  }
  write_end.reset();

  std::string report;
  char buf[4096];
  std::string error;
  try {
    // The parent waits a second longer than the child, so a slow helper normally shows as the
    // child's exit code 5 and not as a timeout here.
    while (const ssize_t n =
               read_some(read_end.get(), buf, sizeof buf, deadline + std::chrono::seconds(1),
                         "waiting for the other user's client")) {
      report.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::exception& e) {
    // The error is kept and thrown after waitpid(), so that the killed child is collected first.
    error = e.what();
    (void)::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!error.empty()) throw std::runtime_error(error);
  // A child that worked has written at least its first byte, so an empty report is a failure even
  // with exit status 0.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.empty()) {
    throw std::runtime_error("client as uid " + std::to_string(uid) + " failed, status " +
                             std::to_string(status));
  }
  return PeerReply{.connected = report[0] == 'C', .bytes = report.substr(1)};
}

// The action returns an errno value, 0 for success; negative values are kept for a failed change
// of user. It runs in the child, so what it changes in memory is not seen here.
int errno_as(uid_t uid, int (*action)()) {
  auto [read_end, write_end] = make_pipe();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    const int err = become(uid) ? action() : -1;
    (void)!::write(write_end.get(), &err, sizeof err);
    ::_exit(0);
  }
  write_end.reset();
  int err = -1;
  const ssize_t n = ::read(read_end.get(), &err, sizeof err);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // A child that died before writing gives a short read, which counts as a failure just like the
  // -1.
  if (n != static_cast<ssize_t>(sizeof err) || err < 0) {
    throw std::runtime_error("could not act as uid " + std::to_string(uid));
  }
  return err;
}

// Keeps up to count connections open as uid from one child process, and opens closed ones again
// until stopped. The constructor returns after the child's first round of connecting.
ConnectionFlood::ConnectionFlood(uid_t uid, int count) {
  auto [report_read, report_write] = make_pipe();
  // Everything the child uses is made here: after fork it may not allocate.
  const sockaddr_un addr = helper_address();
  std::vector<int> fds(static_cast<std::size_t>(count), -1);
  std::vector<pollfd> polled(static_cast<std::size_t>(count));

  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    if (!become(uid)) ::_exit(3);
    // Fills only the slots that hold -1. A refused connection leaves its slot at -1 for the next
    // round.
    const auto open_missing = [&] {
      for (int& fd : fds) {
        if (fd >= 0) continue;
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
          ::close(fd);
          fd = -1;
        }
      }
    };
    const auto now_ms = [] {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    };
    // The ready byte follows the first round whether or not each connection succeeded, so it
    // promises an attempt and not count open connections.
    open_missing();
    (void)!::write(report_write.get(), "R", 1);
    // Until the test kills it.
    for (long long reopened = now_ms();;) {
      for (std::size_t i = 0; i < fds.size(); ++i)
        polled[i] = {.fd = fds[i], .events = POLLIN, .revents = 0};
      // poll() skips negative descriptors and clears their revents, so empty slots need no special
      // case. The 50 ms limit brings the loop back to the reopening check even when no connection
      // stirs.
      if (::poll(polled.data(), polled.size(), 50) < 0 && errno != EINTR) ::_exit(4);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        char buf[256];
        // Bytes from the helper are read and dropped, and the connection stays; an end or an error
        // frees the slot.
        if (polled[i].revents != 0 && ::read(fds[i], buf, sizeof buf) <= 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
      // Closed connections are replaced in batches at least 200 ms apart, so a helper that turns
      // them away is not met with a tight loop of connects.
      if (now_ms() - reopened >= 200) {
        open_missing();
        reopened = now_ms();
      }
    }
  }
  report_write.reset();
  char ready = 0;
  try {
    read_some(report_read.get(), &ready, 1, Clock::now() + kWaitLimit,
              "waiting for the flood to connect");
  } catch (...) {
    ready = 0;
  }
  // An early death of the child leaves ready at 0, as a timeout does. stop() is called by hand
  // because a throwing constructor runs no destructor.
  if (ready != 'R') {
    stop();
    throw std::runtime_error("the flood of uid " + std::to_string(uid) + " did not start");
  }
}

ConnectionFlood::~ConnectionFlood() { stop(); }

void ConnectionFlood::stop() {
  // Guards more than a second call: kill() with 0 or -1 would signal this process's own group or
  // every process it may reach.
  if (pid_ <= 0) return;
  (void)::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// The first field of a thread's syscall file is the number of the call it is blocked in. A running
// thread shows a word instead, the number fails to parse, and it is not counted. Any thread
// blocked in poll counts, whatever it polls for. Returns -1 when the process has no task folder.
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

// Looks again every 10 ms and may return more than count. For a count of zero or more, a helper
// that has gone gives -1 each time, so that ends in the timeout.
int wait_for_waiting_threads(pid_t helper, int count) {
  const auto deadline = Clock::now() + kWaitLimit;
  for (;;) {
    const int waiting = threads_waiting_for_requests(helper);
    if (waiting >= count) return waiting;
    if (Clock::now() > deadline) {
      throw std::runtime_error(std::to_string(waiting) + " threads wait for a request, not " +
                               std::to_string(count));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace corvex::test
