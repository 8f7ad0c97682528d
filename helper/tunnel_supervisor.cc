#include "helper/tunnel_supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "helper/log.h"
#include "helper/tunnel_process.h"
#include "protocol/io.h"
#include "protocol/tunnel_conf.h"
#include "protocol/unique_fd.h"

namespace corvex::helper {
namespace {

using protocol::kConfPath;
namespace reply = protocol::reply;

// The tunnel held for one `connect`, from its check to its clean-up. Dropped
// early (a step failed before any process was recorded), it gives the
// tunnel up again.
class TunnelClaim {
 public:
  static std::optional<TunnelClaim> take(TunnelState& state) {
    std::lock_guard guard(state.lock);
    if (state.claimed || state.pid) return std::nullopt;
    state.claimed = true;
    return TunnelClaim(state);
  }

  TunnelClaim(TunnelClaim&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  TunnelClaim& operator=(TunnelClaim&&) = delete;
  ~TunnelClaim() { release(); }

  void record(pid_t pid) {
    std::lock_guard guard(state_->lock);
    state_->pid = pid;
  }

  // Forgets the process and gives up the claim. Call only after the process
  // has been reaped.
  void release() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    state_->pid.reset();
    state_->claimed = false;
    state_ = nullptr;
  }

 private:
  explicit TunnelClaim(TunnelState& state) : state_(&state) {}
  TunnelState* state_;
};

bool write_conf(const protocol::ConnectRequest& request) {
  const protocol::TunnelConf conf{.host = request.host,
                                  .port = request.port,
                                  .username = request.username,
                                  .password = request.ticket,
                                  .trusted_cert = request.trusted_cert};
  // A refused value must leave the file untouched, so check before opening.
  if (!protocol::format_tunnel_conf(conf)) return false;
  UniqueFd file(::open(kConfPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) return false;
  return protocol::write_tunnel_conf(file.get(), conf) == 0;
}

void remove_conf() {
  (void)::unlink(kConfPath);  // gone already or not removable: nothing to do
}

UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// Relays a stream of the tunnel program line by line, each line with its
// line feed in one write so that lines of the two streams never mix. Stops
// at the end of the stream, a read error, a line that is not UTF-8, or a
// failed write (client gone).
void relay_lines(int from, int to) noexcept {
  try {
    LineReader reader(from);
    std::string line;
    while (reader.read_line(line) == LineReader::Status::kLine) {
      strip_line_end(line);
      if (!is_valid_utf8(line)) return;
      line.push_back('\n');
      if (write_all(to, line) != 0) return;
    }
  } catch (...) {
    // Out of memory for a line: stop relaying this stream like a read error.
  }
}

// Waits for the client to let go of its connection (end of stream or any
// read failure), then stops the tunnel if it is still the one this watcher
// was started for. After clean-up the id is already cleared, so the shutdown
// that wakes the watcher then does nothing.
void watch_connection(const std::shared_ptr<TunnelState>& state, pid_t pid, UniqueFd connection) {
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  std::lock_guard guard(state->lock);
  if (state->pid == pid) {
    log_line("App 断开控制连接 → 结束隧道 pid=" + std::to_string(pid));
    (void)::kill(pid, SIGTERM);
  }
}

void start_watcher(const std::shared_ptr<TunnelState>& state, pid_t pid, int connection) {
  UniqueFd handle = duplicate(connection);
  if (!handle) return;  // without a watcher the tunnel is still stopped by disconnect or its exit
  std::thread([state, pid, handle = std::move(handle)]() mutable noexcept {
    try {
      watch_connection(state, pid, std::move(handle));
    } catch (...) {
      // Only the log line can throw (out of memory); the signal was the point.
    }
  }).detach();
}

std::thread start_error_relay(UniqueFd errors, int connection) {
  UniqueFd handle = duplicate(connection);
  if (!handle) return {};  // the pipe closes with `errors`
  return std::thread([errors = std::move(errors), handle = std::move(handle)]() noexcept {
    relay_lines(errors.get(), handle.get());
  });
}

}  // namespace

bool TunnelSupervisor::is_running(TunnelState& state) {
  std::lock_guard guard(state.lock);
  return state.pid.has_value();
}

void TunnelSupervisor::terminate(TunnelState& state) {
  std::lock_guard guard(state.lock);
  if (state.pid) (void)::kill(*state.pid, SIGTERM);
}

void TunnelSupervisor::run_tunnel(const std::shared_ptr<TunnelState>& state,
                                  const protocol::ConnectRequest& request, int connection) {
  auto claim = TunnelClaim::take(*state);
  if (!claim) {
    (void)write_all(connection, reply::kAlreadyConnected);
    return;
  }
  if (!write_conf(request)) {
    (void)write_all(connection, reply::kWriteConfFailed);
    return;
  }
  TunnelProcess process;
  if (const int err = spawn_tunnel_program(request.realm, process)) {
    remove_conf();
    (void)write_all(connection, protocol::spawn_error_reply(err));
    return;
  }
  claim->record(process.pid);

  std::thread error_relay;
  int thread_error = 0;
  try {
    start_watcher(state, process.pid, connection);
    error_relay = start_error_relay(std::move(process.errors), connection);
  } catch (const std::system_error& e) {
    thread_error = e.code().value();
  } catch (...) {
    thread_error = ENOMEM;
  }
  if (thread_error != 0) {
    // A tunnel nobody watches or relays could stay held for ever: stop it and
    // answer as for a program that could not be started.
    (void)::kill(process.pid, SIGTERM);
    reap(process.pid);
    claim->release();
    remove_conf();
    (void)write_all(connection, protocol::spawn_error_reply(thread_error));
    (void)::shutdown(connection, SHUT_RDWR);  // wakes a watcher that did start
    return;
  }

  relay_lines(process.output.get(), connection);
  process.output.reset();
  reap(process.pid);
  // The error relay ends once the program's standard error has ended; waiting
  // for it keeps the program's last error lines from being cut off by the
  // shutdown below.
  if (error_relay.joinable()) error_relay.join();
  // Forget the id before the shutdown wakes the watcher.
  claim->release();
  remove_conf();
  (void)::shutdown(connection, SHUT_RDWR);
}

}  // namespace corvex::helper
