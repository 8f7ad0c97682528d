#include "helper/tunnel_supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/spawn.h"
#include "base/unique_fd.h"
#include "config/organisation_config.h"
#include "helper/gateway_policy.h"
#include "helper/ipv6_block.h"
#include "helper/log.h"
#include "helper/output_relay.h"
#include "helper/peer_check.h"
#include "helper/tunnel_children.h"
#include "helper/tunnel_dns.h"
#include "helper/tunnel_process.h"
#include "protocol/tunnel_conf.h"

namespace corvex::helper {
namespace {

using protocol::kConfPath;
namespace reply = protocol::reply;

using Clock = std::chrono::steady_clock;

// Signals the held process through its pidfd. Call with the lock held.
void signal_held(TunnelState& state, int sig) {
  if (state.pid) (void)signal_pidfd(state.pidfd.get(), sig);  // gone already: nothing to stop
}

// Asks the held process to stop: SIGTERM, and a wake-up for the `connect`
// connection that waits for its exit, which kills it if it has not ended
// within kStopGrace. Call with the lock held.
void ask_to_stop(TunnelState& state) {
  if (!state.pid) return;
  signal_held(state, SIGTERM);
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then a wake-up is pending anyway.
  (void)!::write(state.stop_asked.get(), &one, sizeof one);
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
    return TunnelClaim(state, ++state.serial);
  }

  TunnelClaim(TunnelClaim&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), serial_(other.serial_) {}
  TunnelClaim& operator=(TunnelClaim&&) = delete;
  ~TunnelClaim() { release(); }

  // The tunnel's number, counted from the helper's start.
  std::uint64_t serial() const { return serial_; }

  // Holds the started process, with the eventfd that says it was asked to
  // stop.
  void record(pid_t pid, UniqueFd pidfd, UniqueFd stop_asked) {
    std::lock_guard guard(state_->lock);
    state_->pid = pid;
    state_->pidfd = std::move(pidfd);
    state_->stop_asked = std::move(stop_asked);
  }

  // The held process's pidfd and its stop eventfd, for waiting on them. They
  // stay open until release(), which only the claim's own thread calls, so
  // reading them needs no lock.
  int pidfd() const { return state_->pidfd.get(); }
  int stop_asked() const { return state_->stop_asked.get(); }

  void signal(int sig) {
    std::lock_guard guard(state_->lock);
    signal_held(*state_, sig);
  }

  void ask_to_stop() {
    std::lock_guard guard(state_->lock);
    helper::ask_to_stop(*state_);
  }

  // Forgets the process and gives up the claim. Call only after the process
  // has been reaped.
  void release() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    state_->pid.reset();
    state_->pidfd.reset();
    state_->stop_asked.reset();
    state_->claimed = false;
    state_->released.notify_all();
    state_ = nullptr;
  }

 private:
  TunnelClaim(TunnelState& state, std::uint64_t serial) : state_(&state), serial_(serial) {}
  TunnelState* state_;
  std::uint64_t serial_;
};

// Whether the organisation's files leave IPv6 beside a full tunnel blocked:
// yes unless they allow it, and yes when a file cannot be read, whatever it
// might have said.
bool policy_blocks_ipv6() {
  const config::OrganisationConfig organisation = config::read_organisation_config();
  for (const config::Problem& problem : organisation.problems) {
    if (problem.kind == config::Problem::Kind::kUnreadable) return true;
  }
  return organisation.policy.blocks_ipv6_outside_tunnel();
}

void remove_conf() {
  (void)::unlink(kConfPath);  // gone already or not removable: nothing to do
}

bool write_conf(const protocol::TunnelCredentials& conf, const TunnelDns& dns) {
  // A refused value must leave the file untouched, so check before opening.
  if (!protocol::format_tunnel_conf(conf, dns.setter(), dns.link())) return false;
  // A file from an earlier run, or anything else at the path, goes first;
  // the new one is made afresh and never through a link, so that what root
  // writes here lands in this file and nowhere else.
  remove_conf();
  UniqueFd file(::open(kConfPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return false;
  if (protocol::write_tunnel_conf(file.get(), conf, dns.setter(), dns.link()) != 0) {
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
    ask_to_stop(*state);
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

// Waits for the tunnel program's exit and reaps it: the tunnel's whole life.
// From the first request to stop on, the program has kStopGrace to end (a
// gateway that never answers openfortivpn's logout would keep it for ever);
// then it is killed. Its children are taken while it still runs (at the
// request and again before the kill), so that the stop can see them end too.
void await_exit(TunnelClaim& claim, pid_t pid, std::vector<ChildProcess>& children) {
  std::optional<Clock::time_point> kill_at;
  bool killed = false;
  for (;;) {
    pollfd waits[] = {{claim.pidfd(), POLLIN, 0}, {claim.stop_asked(), POLLIN, 0}};
    const int n = ::poll(waits, killed ? 1 : 2, kill_at ? poll_timeout_until(*kill_at) : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || waits[0].revents != 0) break;  // ended (or cannot be watched: reap() waits)
    if (waits[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(claim.stop_asked(), &count, sizeof count);  // only the wake-up counts
      if (!kill_at) {
        add_children(pid, children);
        kill_at = Clock::now() + kStopGrace;
      }
    }
    if (kill_at && Clock::now() >= *kill_at) {
      add_children(pid, children);
      log_line("隧道程序 pid=" + std::to_string(pid) + " 收到 SIGTERM 后 " +
               std::to_string(kStopGrace.count()) + " 秒仍未结束 → SIGKILL");
      claim.signal(SIGKILL);
      kill_at.reset();
      killed = true;
    }
  }
  reap(pid);
}

// pppd ends when its terminal closes with openfortivpn; one that stays is
// killed, so that no link of the tunnel outlives the tunnel as the helper
// sees it.
void end_children_of_tunnel(const std::vector<ChildProcess>& children) {
  for (const pid_t pid : end_children(children, kChildGrace)) {
    log_line("隧道程序的子进程 pid=" + std::to_string(pid) + " 未随之结束 → SIGKILL");
  }
}

}  // namespace

bool TunnelSupervisor::is_running(TunnelState& state) {
  std::lock_guard guard(state.lock);
  return state.pid.has_value();
}

std::string_view TunnelSupervisor::status_reply(TunnelState& state) {
  std::lock_guard guard(state.lock);
  if (!state.pid) return reply::kRunningFalse;
  return state.ipv6_blocked ? reply::kRunningTrueIpv6Blocked : reply::kRunningTrue;
}

bool TunnelSupervisor::terminate(TunnelState& state, uid_t by) {
  std::lock_guard guard(state.lock);
  if (state.pid && !may_stop_tunnel(by, state.owner)) return false;
  ask_to_stop(state);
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
  // to set the DNS itself and what to name the link, and before the program
  // starts, whose link must not exist yet. Ends (reverting what it handed
  // over) before the claim is given up, on every path.
  TunnelDns dns(tunnel_link_name(claim->serial()));
  // Ends (removing its table) before the claim is given up, on every path,
  // so that the status never reports a block that is gone.
  TunnelIpv6Block ipv6(policy_blocks_ipv6(), [state](bool blocked) {
    std::lock_guard guard(state->lock);
    state->ipv6_blocked = blocked;
  });
  if (!write_conf(request, dns)) {
    (void)write_all(connection, reply::kWriteConfFailed);
    return;
  }
  UniqueFd stop_asked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_asked) {
    const int err = errno;
    remove_conf();
    (void)write_all(connection, protocol::spawn_error_reply(err));
    return;
  }
  TunnelProcess process;
  if (const int err = spawn_tunnel_program(request.realm, process)) {
    remove_conf();
    (void)write_all(connection, protocol::spawn_error_reply(err));
    return;
  }
  const std::uint64_t serial = claim->serial();
  claim->record(process.pid, std::move(process.pidfd), std::move(stop_asked));
  std::vector<ChildProcess> children;

  std::optional<OutputRelay> relay;
  int thread_error = 0;
  try {
    start_watcher(state, serial, process.pid, connection);
    relay.emplace(std::move(process.output), std::move(process.errors), connection,
                  [&dns, &ipv6](std::string_view line) {
                    // The block first: the DNS may take a round over the bus.
                    ipv6.observe(line);
                    dns.observe(line);
                  });
  } catch (const std::system_error& e) {
    thread_error = e.code().value();
  } catch (...) {
    thread_error = ENOMEM;
  }
  if (thread_error != 0) {
    // A tunnel nobody watches or relays could stay held for ever: stop it and
    // answer as for a program that could not be started.
    claim->ask_to_stop();
    await_exit(*claim, process.pid, children);
    end_children_of_tunnel(children);
    ipv6.end();
    remove_conf();
    dns.end();
    claim->release();
    (void)write_all(connection, protocol::spawn_error_reply(thread_error));
    (void)::shutdown(connection, SHUT_RDWR);  // wakes a watcher that did start
    return;
  }

  // The tunnel's whole life. The relay runs on its own thread, so a client
  // that stops reading cannot keep the exit from being seen here.
  await_exit(*claim, process.pid, children);
  end_children_of_tunnel(children);
  // IPv6 goes out again as soon as the tunnel is gone.
  ipv6.end();
  // The file and the link's DNS go before the claim, so that it can never
  // be a later tunnel's file or link that they take with them.
  remove_conf();
  dns.end();
  claim->release();
  relay->finish(kRelayAfterExit);
  (void)::shutdown(connection, SHUT_RDWR);  // ends the client's stream and wakes the watcher
}

}  // namespace corvex::helper
