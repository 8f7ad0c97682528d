#include "helper/tunnel_supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/io.h"
#include "base/spawn.h"
#include "base/unique_fd.h"
#include "helper/gateway_policy.h"
#include "helper/log.h"
#include "helper/output_relay.h"
#include "helper/peer_check.h"
#include "helper/tunnel_dns.h"
#include "helper/tunnel_process.h"
#include "protocol/tunnel_conf.h"

namespace corvex::helper {
namespace {

using protocol::kConfPath;
namespace reply = protocol::reply;

// Signals the held process through its pidfd. Call with the lock held.
void signal_held(TunnelState& state, int sig) {
  if (state.pid) (void)signal_pidfd(state.pidfd.get(), sig);  // gone already: nothing to stop
}

// The tunnel held for one `connect`, from its check to its clean-up. Dropped
// early (a step failed before any process was recorded), it gives the
// tunnel up again.
class TunnelClaim {
 public:
  static std::optional<TunnelClaim> take(TunnelState& state, uid_t owner) {
    std::lock_guard guard(state.lock);
    if (state.claimed || state.pid) return std::nullopt;
    state.claimed = true;
    state.owner = owner;
    return TunnelClaim(state);
  }

  TunnelClaim(TunnelClaim&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  TunnelClaim& operator=(TunnelClaim&&) = delete;
  ~TunnelClaim() { release(); }

  // Holds the started process; returns the tunnel's serial number.
  std::uint64_t record(pid_t pid, UniqueFd pidfd) {
    std::lock_guard guard(state_->lock);
    state_->pid = pid;
    state_->pidfd = std::move(pidfd);
    return ++state_->serial;
  }

  void signal(int sig) {
    std::lock_guard guard(state_->lock);
    signal_held(*state_, sig);
  }

  // Forgets the process and gives up the claim. Call only after the process
  // has been reaped.
  void release() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    state_->pid.reset();
    state_->pidfd.reset();
    state_->claimed = false;
    state_->released.notify_all();
    state_ = nullptr;
  }

 private:
  explicit TunnelClaim(TunnelState& state) : state_(&state) {}
  TunnelState* state_;
};

void remove_conf() {
  (void)::unlink(kConfPath);  // gone already or not removable: nothing to do
}

bool write_conf(const protocol::TunnelCredentials& conf, protocol::TunnelDns dns) {
  // A refused value must leave the file untouched, so check before opening.
  if (!protocol::format_tunnel_conf(conf, dns)) return false;
  // A file from an earlier run, or anything else at the path, goes first;
  // the new one is made afresh and never through a link, so that what root
  // writes here lands in this file and nowhere else.
  remove_conf();
  UniqueFd file(::open(kConfPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return false;
  if (protocol::write_tunnel_conf(file.get(), conf, dns) != 0) {
    remove_conf();  // part of a ticket is of no use to anyone
    return false;
  }
  return true;
}

UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// Waits for the client to let go of its connection (end of stream or any
// read failure), then stops the tunnel if it is still the one this watcher
// was started for.
void watch_connection(const std::shared_ptr<TunnelState>& state, std::uint64_t serial, pid_t pid,
                      UniqueFd connection) {
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  std::lock_guard guard(state->lock);
  if (state->pid && state->serial == serial) {
    log_line("App 断开控制连接 → 结束隧道 pid=" + std::to_string(pid));
    signal_held(*state, SIGTERM);
  }
}

void start_watcher(const std::shared_ptr<TunnelState>& state, std::uint64_t serial, pid_t pid,
                   int connection) {
  UniqueFd handle = duplicate(connection);
  if (!handle) return;  // without a watcher the tunnel is still stopped by disconnect or its exit
  std::thread([state, serial, pid, handle = std::move(handle)]() mutable noexcept {
    try {
      watch_connection(state, serial, pid, std::move(handle));
    } catch (...) {
      // Only the log line can throw (out of memory); the signal was the point.
    }
  }).detach();
}

}  // namespace

bool TunnelSupervisor::is_running(TunnelState& state) {
  std::lock_guard guard(state.lock);
  return state.pid.has_value();
}

bool TunnelSupervisor::terminate(TunnelState& state, uid_t by) {
  std::lock_guard guard(state.lock);
  if (state.pid && !may_stop_tunnel(by, state.owner)) return false;
  signal_held(state, SIGTERM);
  return true;
}

void TunnelSupervisor::run_tunnel(const std::shared_ptr<TunnelState>& state,
                                  const protocol::ConnectRequest& request, uid_t owner,
                                  int connection) {
  if (!gateway_allowed_here(request)) {
    (void)write_all(connection, reply::kGatewayNotAllowed);
    return;
  }
  auto claim = TunnelClaim::take(*state, owner);
  if (!claim) {
    (void)write_all(connection, reply::kAlreadyConnected);
    return;
  }
  // Decided before the file is written, which tells openfortivpn whether
  // to set the DNS itself. Ends (reverting what it handed over) before the
  // claim is given up, on every path.
  TunnelDns dns;
  if (!write_conf(request, dns.setter())) {
    (void)write_all(connection, reply::kWriteConfFailed);
    return;
  }
  TunnelProcess process;
  if (const int err = spawn_tunnel_program(request.realm, process)) {
    remove_conf();
    (void)write_all(connection, protocol::spawn_error_reply(err));
    return;
  }
  const std::uint64_t serial = claim->record(process.pid, std::move(process.pidfd));

  std::optional<OutputRelay> relay;
  int thread_error = 0;
  try {
    start_watcher(state, serial, process.pid, connection);
    relay.emplace(std::move(process.output), std::move(process.errors), connection,
                  [&dns](std::string_view line) { dns.observe(line); });
  } catch (const std::system_error& e) {
    thread_error = e.code().value();
  } catch (...) {
    thread_error = ENOMEM;
  }
  if (thread_error != 0) {
    // A tunnel nobody watches or relays could stay held for ever: stop it and
    // answer as for a program that could not be started.
    claim->signal(SIGTERM);
    reap(process.pid);
    remove_conf();
    dns.end();
    claim->release();
    (void)write_all(connection, protocol::spawn_error_reply(thread_error));
    (void)::shutdown(connection, SHUT_RDWR);  // wakes a watcher that did start
    return;
  }

  // The tunnel's whole life. The relay runs on its own thread, so a client
  // that stops reading cannot keep the exit from being seen here.
  reap(process.pid);
  // The file and the link's DNS go before the claim, so that it can never
  // be a later tunnel's file or link that they take with them.
  remove_conf();
  dns.end();
  claim->release();
  relay->finish(kRelayAfterExit);
  (void)::shutdown(connection, SHUT_RDWR);  // ends the client's stream and wakes the watcher
}

}  // namespace corvex::helper
