// The helper against a minimal line-echo server: memory idle and with idle
// connections, `status` round trips under concurrency; and the output relay
// against the tunnel program's own pipe.
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "bench/bench.h"
#include "helper/ipv6_block.h"
#include "protocol/messages.h"
#include "protocol/tunnel_conf.h"
#include "protocol/tunnel_output.h"
#include "tests/support/desktop_session.h"
#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_network.h"
#include "tests/support/wait.h"

namespace corvex::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRelayHost[] = "relay.bench";
// Each level must divide kRequestsPerLevel into at least one request per client, or load() records
// nothing to take percentiles of.
constexpr int kConnectionLevels[] = {1, 8, 64};
constexpr int kRequestsPerLevel = 4000;
// The report's row titles spell this number out as "200 idle connections", so a change here has to
// be made there too.
constexpr int kIdleConnections = 200;

// The kernel keeps one directory per live thread under /proc/<pid>/task, the main thread's
// included, so a server with one thread yields 1. The iterator throws if the process is gone,
// which ends the benchmark instead of counting 0.
std::size_t thread_count(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++count;
  }
  return count;
}

// One request on a connection of its own, read to the end of the reply:
// the work a client of the helper does for `status`.
void round_trip(const std::string& path, std::string_view request) {
  UniqueFd fd = test::connect_unix(path);
  if (test::send_bytes(fd.get(), request) != 0) throw std::runtime_error("send failed");
  char buffer[256];
  ssize_t got;
  std::size_t total = 0;
  // The server's close marks the end of the reply, so reading goes on to end of file. The buffer
  // is overwritten each time because just the length matters here.
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0)
    total += static_cast<std::size_t>(got);
  // A connection closed without an answer would otherwise count as a very fast round trip and pull
  // the latencies down.
  if (total == 0) throw std::runtime_error("no reply from " + path);
}

// Latencies are in microseconds per round trip; the rate covers the whole level, with its clients
// running side by side.
struct Throughput {
  double p50_us = 0, p99_us = 0, per_second = 0;
};

// Runs a closed loop: each client sends its next request after the last reply has ended, so at
// most `clients` requests are under way at once.
Throughput load(const std::string& path, std::string_view request, int clients) {
  // Integer division: 8 clients send 500 each, while 64 send 62 each, 3968 together. The rate
  // below divides the number of recorded round trips, not the constant, so the remainder does not
  // distort it.
  const int each = kRequestsPerLevel / clients;
  // Sized before the threads start and never resized after, so each thread can append to its own
  // inner vector without a lock.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  const auto started = Clock::now();
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&, client] {
      try {
        auto& mine = latencies[static_cast<std::size_t>(client)];
        for (int i = 0; i < each; ++i) {
          const auto sent = Clock::now();
          round_trip(path, request);
          mine.push_back(ms_since(sent) * 1000);
        }
      } catch (const std::exception&) {
        // An exception leaving a thread's function would terminate the process. The flag carries
        // the failure past the joins, where load() can throw it to its caller.
        failed = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Wall time from before the first thread was made to after the last join, so starting the
  // threads is part of it. With 4000 round trips in 0.2 s the rate is 20000 per second.
  const double seconds = ms_since(started) / 1000;
  if (failed) throw std::runtime_error("round trips to " + path + " failed");
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  return {percentile(all, 50), percentile(all, 99), static_cast<double>(all.size()) / seconds};
}

// Opens `count` connections that send nothing and returns once the server
// has a thread for each of them.
std::vector<UniqueFd> idle_connections(const std::string& path, pid_t server, int count) {
  // Taken before the first connect, so that threads the server already had are not mistaken for
  // new ones. With 1 thread before and 200 connections, the wait below ends at 201.
  const std::size_t threads_before = thread_count(server);
  std::vector<UniqueFd> connections;
  for (int i = 0; i < count; ++i) connections.push_back(test::connect_unix(path));
  // A connect on a Unix socket succeeds as soon as it is queued, before the server accepts it.
  // Without this wait the memory could be read while connections still had no thread.
  test::wait_until(
      [&] { return thread_count(server) >= threads_before + static_cast<std::size_t>(count); },
      "a thread for each idle connection", std::chrono::seconds(8));
  return connections;
}

// The echo server, listening when constructed.
class EchoServer {
 public:
  EchoServer(const Options& options, const std::filesystem::path& socket)
      : process_({options.echo_server.string(), socket.string()}, options.scratch / "echo.out",
                 options.scratch / "echo.err") {
    const auto errors = options.scratch / "echo.err";
    // The server writes this line after its listen() has succeeded, so a connect made once the
    // wait is over finds a listening socket. The file is opened anew on each try, and a
    // half-written line does not compare equal.
    test::wait_until(
        [&] {
          std::ifstream in(errors);
          std::string line;
          return std::getline(in, line) && line == "listening";
        },
        "the echo server to listen");
  }
  pid_t pid() const { return process_.pid(); }

 private:
  test::ChildProcess process_;
};

// One set per server. The maps are keyed by the number of clients, and each kept round adds one
// value to each Samples.
struct ServerFigures {
  Samples idle_pss, idle_rss, busy_pss, busy_rss;
  std::map<int, Samples> p50, p99, per_second;
};

// The order matters: idle memory is read first, then memory with open connections, then the load
// runs. Memory the server keeps after the load would otherwise show up in its idle figure.
void measure_server(const std::string& path, pid_t pid, std::string_view request,
                    ServerFigures& figures, bool keep) {
  pause_for(std::chrono::seconds(1));
  const Memory idle = memory_of(pid);
  Memory busy;
  {
    // Held until this block ends, so the connections are open while memory is read and closed
    // again before load() starts.
    const auto connections = idle_connections(path, pid, kIdleConnections);
    busy = memory_of(pid);
  }
  std::map<int, Throughput> levels;
  for (const int clients : kConnectionLevels) levels[clients] = load(path, request, clients);
  // A warm-up round does the same work as a kept one; just its numbers are dropped.
  if (!keep) return;
  figures.idle_pss.add(idle.pss);
  figures.idle_rss.add(idle.rss);
  figures.busy_pss.add(busy.pss);
  figures.busy_rss.add(busy.rss);
  for (const auto& [clients, figure] : levels) {
    figures.p50[clients].add(figure.p50_us);
    figures.p99[clients].add(figure.p99_us);
    figures.per_second[clients].add(figure.per_second);
  }
}

// CLOCK_MONOTONIC is one clock for the whole machine, so a stamp written by another process can be
// subtracted from a value read here. 12 s and 345 ns become 12000000345.
long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Reads lines from `fd` until `count` lines "stamp <ns>" have arrived and
// returns each one's delay from its stamp to its arrival, in microseconds.
std::vector<double> stamped_delays(int fd, int count) {
  std::vector<double> delays;
  std::string pending;
  char buffer[65536];
  while (static_cast<int>(delays.size()) < count) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Read once, right after read() returns and before any parsing. Lines that arrive in the same
    // read share this time, so parsing the earlier ones adds nothing to the delay of the later
    // ones.
    const long long arrived = monotonic_ns();
    if (got <= 0) throw std::runtime_error("the relayed output ended early");
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0, end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      // Other lines are consumed without being counted. "stamp 5000000" arriving at 5120000 gives
      // a delay of 120 µs.
      if (pending.compare(start, 6, "stamp ") == 0) {
        const long long stamp = std::stoll(pending.substr(start + 6, end - start - 6));
        delays.push_back(static_cast<double>(arrived - stamp) / 1000);
      }
      start = end + 1;
    }
    // Drops the finished lines and keeps an incomplete last one, which the next read completes.
    // Its delay then runs to the read that brought its newline.
    pending.erase(0, start);
  }
  return delays;
}

// For 500 lines the plan is "out-stamped 500 100", "wait-term", "exit 0". The wait keeps the
// program running after its last stamp, so the reader decides when a run is over.
std::string plan(int lines) {
  return "out-stamped " + std::to_string(lines) + " 100\nwait-term\nexit 0\n";
}

// The tunnel program started through the helper; its output read from the
// helper's connection.
std::vector<double> relay_through_helper(int lines) {
  UniqueFd fd = test::connect_unix();
  const std::string request = protocol::encode_connect({{.host = kRelayHost,
                                                         .port = "443",
                                                         .username = "bench",
                                                         .ticket = "T",
                                                         .trusted_cert = std::string(64, 'a')}});
  if (test::send_bytes(fd.get(), request) != 0) throw std::runtime_error("connect request failed");
  std::vector<double> delays = stamped_delays(fd.get(), lines);
  fd.reset();  // the helper stops the program when its client goes
  // The next run must not start while this one's program is still up, so the helper is asked until
  // it reports that nothing runs.
  test::wait_until(
      [] { return test::exchange(protocol::request::kStatus) == protocol::reply::kRunningFalse; },
      "the helper to stop the tunnel program");
  return delays;
}

// The same program started here, its standard output a pipe read directly.
std::vector<double> relay_from_pipe(const test::StandIn& stand_in,
                                    const std::filesystem::path& conf, int lines) {
  DirectTunnel tunnel(stand_in.env_entry(), conf);
  return stamped_delays(tunnel.output(), lines);
}

// A host of its own gives this benchmark a plan separate from the relay's, one that makes a link
// with routes.
constexpr char kFullTunnelHost[] = "full.bench";

// The end of each nftables transaction in the calling thread's network
// namespace, as the kernel announces it (NFNLGRP_NFTABLES), stamped on
// arrival by a thread of its own: whether the transaction left a table
// made (the block) or deleted (none).
class NftEvents {
 public:
  // A netlink socket belongs to the network namespace of the thread that opens it. Construct this
  // after unshare() and before the first transaction that is to be seen.
  NftEvents() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // The bind address takes a bit mask, in which group n is bit n - 1: NFNLGRP_NFTABLES is 7, so
    // the mask is 1 << 6, or 64.
    address.nl_groups = 1u << (NFNLGRP_NFTABLES - 1);
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot follow nftables' events");
    // Started last, when the socket is bound and the members the thread uses are constructed.
    reader_ = std::thread([this] { read(); });
  }
  ~NftEvents() {
    // The reader looks at the flag at least after each 50 ms poll, so the join is short. It has to
    // come before the members are destroyed, since the thread still uses the socket, the mutex and
    // the list.
    stop_ = true;
    reader_.join();
  }
  // The reader thread holds `this`, so the object must stay where it was constructed.
  NftEvents(const NftEvents&) = delete;
  NftEvents& operator=(const NftEvents&) = delete;

  // The first transaction after `since` (monotonic ns) that left the table
  // `present`: when it arrived.
  long long wait_for(bool present, long long since) {
    long long found = 0;
    test::wait_until(
        [&] {
          // Locked for one scan at a time, so the reader can append between tries.
          std::lock_guard guard(mutex_);
          for (const auto& [at, made] : ends_) {
            // Entries of earlier rounds stay in the list, and `since` is what rules them out. With
            // (100, made), (200, deleted), (300, made), asking for a made table since 150 gives
            // 300. An event that arrived before the call is found as well.
            if (at >= since && made == present) {
              found = at;
              return true;
            }
          }
          return false;
        },
        present ? "the IPv6 block" : "the IPv6 block's removal", std::chrono::seconds(10));
    return found;
  }

 private:
  void read() {
    char buffer[65536];
    // Kept across messages and reads, because a transaction's table messages come before the one
    // that ends it. A transaction that touches no table repeats the last state.
    bool made = false;
    while (!stop_) {
      pollfd wait{fd_.get(), POLLIN, 0};
      // A timeout or an interrupted poll leads back to the check of stop_; a plain blocking recv
      // could keep the destructor waiting forever.
      if (::poll(&wait, 1, 50) != 1) continue;
      const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      const long long now = monotonic_ns();
      if (got <= 0) continue;
      int left = static_cast<int>(got);
      for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
           message = NLMSG_NEXT(message, left)) {
        // The high byte of the type is the netfilter subsystem and the low byte the message:
        // 0x0a0f is subsystem 10, nftables, and message 15, NFT_MSG_NEWGEN.
        if ((message->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) continue;
        const int type = message->nlmsg_type & 0xff;
        // The last table message wins, so a transaction that deletes the table and makes it again
        // counts as made. Table names are not compared; the private namespace keeps the machine's
        // other tables out.
        if (type == NFT_MSG_NEWTABLE) made = true;
        if (type == NFT_MSG_DELTABLE) made = false;
        // The kernel sends the new generation after the changes of a commit, so the state is final
        // here and can be recorded.
        if (type == NFT_MSG_NEWGEN) {
          std::lock_guard guard(mutex_);
          ends_.emplace_back(now, made);
        }
      }
    }
  }

  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  // Arrival time in monotonic ns and whether the table was left in place, in order of arrival.
  // Guarded by mutex_, and entries are appended but never removed.
  std::vector<std::pair<long long, bool>> ends_;
  std::thread reader_;
};

// In milliseconds. The first two come from a tunnel through the helper, the last two from the same
// table changes made directly.
struct Ipv6Figures {
  Samples before_up, after_exit, install, remove;
};

// One full tunnel through the helper: from the block's commit to the up
// line at the client, and from the program's last write before its exit
// to the table's removal.
void full_tunnel_once(NftEvents& events, Ipv6Figures& figures, bool keep) {
  // Taken before the request is sent, so the search for the block cannot match a table made in an
  // earlier round.
  const long long started = monotonic_ns();
  UniqueFd fd = test::connect_unix();
  const std::string request = protocol::encode_connect({{.host = kFullTunnelHost,
                                                         .port = "443",
                                                         .username = "bench",
                                                         .ticket = "T",
                                                         .trusted_cert = std::string(64, 'a')}});
  if (test::send_bytes(fd.get(), request) != 0) throw std::runtime_error("connect request failed");
  test::LineStream lines(fd.get());
  long long up_at = 0;
  for (;;) {
    const auto line = lines.next();
    if (!line) throw std::runtime_error("the tunnel ended before it was up");
    if (*line == protocol::kTunnelUpLine) {
      up_at = monotonic_ns();
      break;
    }
  }
  // Waiting after the up line does not spoil the figure, since the reader thread stamped the event
  // when it arrived. If the up line had come first, the difference below would be negative.
  const long long blocked_at = events.wait_for(true, started);
  // Sent on a second connection; the first stays open because the program's last stamp still has
  // to arrive on it.
  if (test::exchange(protocol::request::kDisconnect) != protocol::reply::kOk)
    throw std::runtime_error("disconnect refused");
  long long exit_stamp = 0;
  for (;;) {
    const auto line = lines.next();
    if (!line) throw std::runtime_error("the tunnel ended without its stamp");
    if (line->rfind("stamp ", 0) == 0) {
      exit_stamp = std::stoll(line->substr(6));
      break;
    }
  }
  // Counted from the program's own stamp, not from when the line was read here, so the relay's
  // delay does not shorten the figure.
  const long long removed_at = events.wait_for(false, exit_stamp);
  lines.rest();
  if (!keep) return;
  // Nanoseconds to milliseconds: a block at 5000000 and an up line at 5400000 give 0.4 ms.
  figures.before_up.add(static_cast<double>(up_at - blocked_at) / 1e6);
  figures.after_exit.add(static_cast<double>(removed_at - exit_stamp) / 1e6);
}

// The same two transactions made here, from the call to their commit's
// announcement: what one change of the table costs.
void transactions_once(NftEvents& events, Ipv6Figures& figures, bool keep) {
  // Runs after full_tunnel_once() has seen the table go, so the install starts without one. The
  // removal below leaves the namespace the same way for the next round.
  const long long install_called = monotonic_ns();
  if (!helper::install_ipv6_block()) throw std::runtime_error("installing the table failed");
  const long long installed = events.wait_for(true, install_called);
  const long long remove_called = monotonic_ns();
  if (!helper::remove_ipv6_block()) throw std::runtime_error("removing the table failed");
  const long long removed = events.wait_for(false, remove_called);
  if (!keep) return;
  figures.install.add(static_cast<double>(installed - install_called) / 1e6);
  figures.remove.add(static_cast<double>(removed - remove_called) / 1e6);
}

}  // namespace

void ipv6_block_bench(const Options& options, Report& report) {
  Ipv6Figures figures;
  // Carries an exception out of the thread, to be thrown again in the caller after the join.
  std::exception_ptr failure;
  // A thread of its own in a network namespace of its own: the tunnel's
  // routes and the table never touch the machine's network. The helper,
  // started from this thread, and its tunnel program run there too.
  std::thread([&] {
    try {
      // Moves just the calling thread; threads and processes it starts later inherit the new
      // namespace. That is why the event reader and the helper are created below this line.
      if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("no network namespace");
      // Loopback starts out down in a new network namespace.
      test::TestNetwork::ip({"link", "set", "lo", "up"});
      test::StandIn stand_in;
      // openfortivpn's routes come before its up line; the stamp is its last
      // write before it exits.
      stand_in.set_plan(kFullTunnelHost,
                        "make-link 0.0.0.0/1 128.0.0.0/1\n"
                        "out INFO:   Tunnel is up and running.\n"
                        "wait-term\n"
                        "out-stamped 1 0\n"
                        "exit 0\n");
      // Made before the helper so that none of its transactions are missed, and destroyed after
      // it, as locals go in reverse order.
      NftEvents events;
      test::HelperProcess helper({.extra = {stand_in.env_entry()}});
      for (int round = 0; round <= options.repeats; ++round) {
        const bool keep = round > 0;  // the first is the warm-up
        full_tunnel_once(events, figures, keep);
        transactions_once(events, figures, keep);
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  // Checked before any row is added, so a failed run reports no partial figures.
  if (failure) std::rethrow_exception(failure);
  report.add({"9. IPv6 block in place to the up line at the client (must be > 0)", "ms",
              figures.before_up, "one libnftables transaction installing the table",
              figures.install});
  report.add({"9. Tunnel program's exit to the IPv6 block gone (bound 100 ms)", "ms",
              figures.after_exit, "one libnftables transaction removing the table",
              figures.remove});
  report.note("9. IPv6 block",
              "A full tunnel (the stand-in tunnel program's link with 0.0.0.0/1 and "
              "128.0.0.0/1, made before its up line) through the helper, in a network "
              "namespace of the benchmark's own. The block's commit and its removal are "
              "the kernel's nftables announcements (NFNLGRP_NFTABLES), stamped as they "
              "arrive; the up line is stamped as the client reads it, the program's exit "
              "by its last line, written just before it exits. The program's tun link goes "
              "as its descriptors close on exit, and the kernel's teardown of it comes "
              "before the exit can be seen: most of the second figure is that teardown "
              "(with a link that outlives the program it is about 1 ms).");
}

void helper_bench(const Options& options, Report& report) {
  const std::string echo_socket = (options.scratch / "echo.sock").string();
  const std::string echo_request = std::string(protocol::request::kStatus);
  ServerFigures helper, echo;
  for (int round = 0; round <= options.repeats; ++round) {
    const bool keep = round > 0;  // the first is the warm-up
    for (int turn = 0; turn < 2; ++turn) {
      // Round 0 measures the helper first, round 1 the echo server, and so on, so a slow drift of
      // the machine does not favour one side. Each turn starts a fresh process, so no memory
      // carries over from the turn before.
      if ((round + turn) % 2 == 0) {
        test::HelperProcess process;
        measure_server(protocol::kSocketPath, process.pid(), protocol::request::kStatus, helper,
                       keep);
      } else {
        EchoServer process(options, echo_socket);
        measure_server(echo_socket, process.pid(), echo_request, echo, keep);
      }
    }
  }
  const std::string floor = "line-echo server in C";
  report.add({"5. Helper idle PSS", "KiB", helper.idle_pss, floor, echo.idle_pss});
  report.add({"5. Helper idle RSS", "KiB", helper.idle_rss, floor, echo.idle_rss});
  report.add({"5. Helper PSS, 200 idle connections", "KiB", helper.busy_pss, floor, echo.busy_pss});
  report.add({"5. Helper RSS, 200 idle connections", "KiB", helper.busy_rss, floor, echo.busy_rss});
  for (const int clients : kConnectionLevels) {
    const std::string with = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    report.add(
        {"5. status round trip p50, " + with, "µs", helper.p50[clients], floor, echo.p50[clients]});
    report.add(
        {"5. status round trip p99, " + with, "µs", helper.p99[clients], floor, echo.p99[clients]});
    // The closing false appears on this row alone, the one where a larger number is the better
    // one.
    report.add({"5. status requests per second, " + with, "1/s", helper.per_second[clients], floor,
                echo.per_second[clients], false});
  }
  report.note("5. Helper",
              "Each round trip is a connection of its own (the protocol's one request per "
              "connection): connect, send the line, read the reply to the end. " +
                  std::to_string(kRequestsPerLevel) + " requests per level and run.");

  // The output relay.
  test::StandIn stand_in;
  stand_in.set_plan(kRelayHost, plan(options.relay_lines));
  const test::TempDir conf_dir;
  const auto conf = conf_dir / "of.conf";
  test::write_file(conf, *protocol::format_tunnel_conf({.host = kRelayHost,
                                                        .port = "443",
                                                        .username = "bench",
                                                        .ticket = "T",
                                                        .trusted_cert = std::string(64, 'a')}));
  // One helper serves all relay rounds, which is why relay_through_helper() must leave it with no
  // tunnel running.
  test::HelperProcess process({.extra = {stand_in.env_entry()}});
  Samples relay_p50, relay_p99, pipe_p50, pipe_p99;
  for (int round = 0; round <= options.repeats; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool through_helper = (round + turn) % 2 == 0;
      // Each run is reduced to its own p50 and p99 below, so the samples hold one value per run
      // rather than one per line.
      const std::vector<double> delays = through_helper
                                             ? relay_through_helper(options.relay_lines)
                                             : relay_from_pipe(stand_in, conf, options.relay_lines);
      if (round == 0) continue;
      (through_helper ? relay_p50 : pipe_p50).add(percentile(delays, 50));
      (through_helper ? relay_p99 : pipe_p99).add(percentile(delays, 99));
    }
  }
  const std::string direct = "the program's pipe, read directly";
  report.add({"6. Output relay latency p50", "µs", relay_p50, direct, pipe_p50});
  report.add({"6. Output relay latency p99", "µs", relay_p99, direct, pipe_p99});
  report.note("6. Output relay",
              std::to_string(options.relay_lines) +
                  " lines per run, written one at a time about 0.1 ms apart by the "
                  "stand-in tunnel program; each carries the monotonic clock read just "
                  "before its write.");
}

}  // namespace corvex::bench
