// corvex-bench: what the tray client and the helper cost, measured side by
// side with baselines in one run. Each section adds rows to a Report; the
// driver prints the table and writes it, with the machine's description, to
// a results file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "tests/support/desktop_session.h"

namespace corvex::bench {

struct Options {
  int repeats = 5;                  // measured runs of each program, after one warm-up
  std::chrono::seconds settle{10};  // tray ready -> footprint reading
  std::chrono::seconds idle{60};    // the idle-cost window
  int relay_lines = 10000;
  std::filesystem::path program;              // corvex
  std::filesystem::path minimal_tray;         // corvex-bench-tray
  std::filesystem::path minimal_tray_webkit;  // the same, linked with WebKitGTK
  std::filesystem::path echo_server;          // corvex-bench-echo
  std::filesystem::path icon_dir;             // the built tray images
  std::filesystem::path scratch;              // files of this run
};

// Every sample of one figure, in the order taken.
struct Samples {
  std::vector<double> values;

  void add(double value) { values.push_back(value); }
  double median() const;
  double min() const;
  double max() const;
};

// The p-th percentile (0..100) of `values`, nearest rank.
double percentile(std::vector<double> values, double p);

struct Row {
  std::string measure;
  std::string unit;
  Samples project;
  std::string baseline;  // what the baseline is
  Samples baseline_samples;
  bool lower_is_better = true;
};

class Report {
 public:
  void add(Row row) { rows_.push_back(std::move(row)); }
  // Free text for the results file: what was seen and how it was measured.
  void note(const std::string& section, const std::string& text) { notes_[section] += text + "\n"; }

  // The table, as Markdown.
  std::string table() const;
  std::string notes() const;

 private:
  std::vector<Row> rows_;
  std::map<std::string, std::string> notes_;
};

// What /proc says of a process's memory, in KiB.
struct Memory {
  double pss = 0, uss = 0, rss = 0;
};
Memory memory_of(pid_t pid);
// The process's own memory (USS) by mapping, largest first: "name KiB, …"
// for the first `count`. Shows where a footprint goes.
std::string largest_private_mappings(pid_t pid, int count);

// A process's threads as /proc shows them: id -> name and context
// switches so far.
struct ThreadSwitches {
  std::string name;
  double switches = 0;
  std::string waiting_in;  // the kernel function it sleeps in (wchan)
};
using ThreadTable = std::map<pid_t, ThreadSwitches>;
ThreadTable threads_of(pid_t pid);
// Which threads switched between two readings, as "name count, …"; a
// thread that started meanwhile counts all of its switches, one that ended
// is named as ended, with where it had been waiting.
std::string thread_activity(const ThreadTable& before, const ThreadTable& after);

// Context switches and CPU time of a process over a window, counted by
// `perf stat` for all of its threads, also those that start or end within
// the window (a sum over /proc's threads would lose the ended ones).
class IdleProbe {
 public:
  struct Figures {
    double switches = 0;
    double cpu_ms = 0;
  };

  // Starts counting at once; `out` receives perf's report.
  IdleProbe(pid_t pid, std::chrono::seconds window, std::filesystem::path out);
  ~IdleProbe();
  IdleProbe(const IdleProbe&) = delete;
  IdleProbe& operator=(const IdleProbe&) = delete;

  // Waits for the window's end and reads the report.
  Figures finish();

 private:
  std::filesystem::path out_;
  std::chrono::seconds window_;
  std::unique_ptr<test::ChildProcess> perf_;
};

// The stand-in tunnel program started by this process, as the helper would
// start it but with its standard output a pipe of ours; stopped with
// SIGTERM and reaped at scope end.
class DirectTunnel {
 public:
  // `standin_env`: the "CORVEX_STANDIN_DIR=…" entry that steers it.
  DirectTunnel(const std::string& standin_env, const std::filesystem::path& conf);
  ~DirectTunnel();
  DirectTunnel(const DirectTunnel&) = delete;
  DirectTunnel& operator=(const DirectTunnel&) = delete;

  int output() const { return output_.get(); }

 private:
  pid_t pid_ = -1;
  UniqueFd output_;
};

// Milliseconds since `start`.
double ms_since(std::chrono::steady_clock::time_point start);

// Pauses this thread.
void pause_for(std::chrono::milliseconds duration);

// Sections.
void tray_bench(const Options& options, Report& report);
void helper_bench(const Options& options, Report& report);
// The helper's IPv6 block beside a full tunnel, in a network namespace of
// its own.
void ipv6_block_bench(const Options& options, Report& report);
void connect_bench(const Options& options, Report& report);

}  // namespace corvex::bench
