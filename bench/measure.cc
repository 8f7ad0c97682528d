/*
 * Turns the kernel's and perf's text into figures, and the figures into the report. Memory and
 * thread data are read from /proc at a moment the caller chooses, while idle cost comes from a
 * perf process that IdleProbe starts in its constructor and collects in finish(). The samples pass
 * through percentile(), which also gives the medians, and Report prints them with a ratio taken
 * from those medians. DirectTunnel stands beside this as the baseline run: it starts the tunnel
 * program without the helper and hands out its output pipe.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/bench.h"
#include "tests/support/helper_fixture.h"

namespace corvex::bench {
namespace {

// Throws when the file cannot be opened; threads_of() relies on this to notice a thread that has
// gone.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after "name:" in a /proc text of "name  : value" lines.
double field(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Steps back over the padding before the colon, so that "nr_switches   : 12" is compared as
    // "nr_switches".
    std::size_t end = colon;
    while (end > 0 && line[end - 1] == ' ') --end;
    // The name has to match in full: "Pss" must not pick up a line such as "Pss_Anon". strtod
    // skips the blanks before the number and stops at the unit after it.
    if (line.compare(0, end, name) == 0 && end == name.size())
      return std::strtod(line.c_str() + colon + 1, nullptr);
  }
  // A missing field reads as 0, the same as a field whose value is 0.
  return 0;
}

std::string figure(double value) {
  char text[32];
  if (value == 0) return "0";
  if (std::fabs(value) >= 100)
    std::snprintf(text, sizeof text, "%.0f", value);
  else if (std::fabs(value) >= 10)
    std::snprintf(text, sizeof text, "%.1f", value);
  else
    std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// "median (min–max)" of the samples.
std::string with_spread(const Samples& samples) {
  // A dash tells "not measured" apart from a measured 0.
  if (samples.values.empty()) return "—";
  if (samples.values.size() == 1) return figure(samples.median());
  return figure(samples.median()) + " (" + figure(samples.min()) + "–" + figure(samples.max()) +
         ")";
}

}  // namespace

// Passes exactly 50, the value for which percentile() averages the two middle samples of an even
// count.
double Samples::median() const { return percentile(values, 50); }
// The check is needed because min_element returns the end iterator for an empty vector, which must
// not be dereferenced.
double Samples::min() const {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}
double Samples::max() const {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  if (p == 50 && values.size() % 2 == 0) {
    return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  }
  // Nearest rank, counted from 1: with 10 values and p = 99, 9.9 rounds up to 10, which is index
  // 9. The clamp keeps p = 0 from giving rank 0 and an index below the first value.
  const auto rank =
      static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string Report::table() const {
  std::string out =
      "| Measure | Unit | Corvex | Baseline | Baseline figure | Ratio |\n"
      "|---|---|---|---|---|---|\n";
  // In the order of their numbers, whichever section measured them first.
  std::vector<Row> rows = rows_;
  // Stable, so rows with the same number keep the order in which they were added. atoi stops at
  // the dot, and comparing numbers puts "10." after "9.", which comparing text would not.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::atoi(a.measure.c_str()) < std::atoi(b.measure.c_str());
  });
  for (const Row& row : rows) {
    const double base = row.baseline_samples.median();
    // Divides the medians before they are rounded for print. A dash stands in when a side has no
    // samples or the baseline's median is 0, which cannot be divided by.
    const std::string ratio =
        row.project.values.empty() || row.baseline_samples.values.empty() || base == 0
            ? "—"
            : figure(row.project.median() / base);
    out += "| " + row.measure + " | " + row.unit + " | " + with_spread(row.project) + " | " +
           row.baseline + " | " + with_spread(row.baseline_samples) + " | " + ratio + " |\n";
  }
  return out;
}

std::string Report::notes() const {
  std::string out;
  for (const auto& [section, text] : notes_) out += "### " + section + "\n\n" + text + "\n";
  return out;
}

// smaps_rollup already holds the sums over all mappings, in KiB. The process's own memory is its
// private pages, clean and dirty together.
Memory memory_of(pid_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory memory;
  memory.rss = field(text, "Rss");
  memory.pss = field(text, "Pss");
  memory.uss = field(text, "Private_Clean") + field(text, "Private_Dirty");
  return memory;
}

// Adds up private memory by mapped file and lists the `count` largest, in KiB. A header line sets
// the current mapping, and the counter lines after it are added to that name.
std::string largest_private_mappings(pid_t pid, int count) {
  std::map<std::string, double> private_kib;
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/smaps"));
  std::string mapping = "[anon]";
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(':');
    const std::size_t space = line.find(' ');
    // A header has a space before any colon, as its first colon is in the device number; a counter
    // line such as "Private_Clean:  4 kB" has the colon first.
    if (space != std::string::npos && (colon == std::string::npos || colon > space)) {
      // A mapping's header: "start-end perms offset dev inode [name]".
      std::istringstream header(line);
      std::string cell, name;
      for (int i = 0; i < 5; ++i) header >> cell;
      std::getline(header >> std::ws, name);
      // Only the file name is kept, so the several mappings of one library add up under one entry.
      mapping = name.empty() ? "[anon]" : std::filesystem::path(name).filename().string();
    } else if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
      private_kib[mapping] += std::strtod(line.c_str() + colon + 1, nullptr);
    }
  }
  std::vector<std::pair<double, std::string>> sorted;
  for (const auto& [name, kib] : private_kib) sorted.emplace_back(kib, name);
  // Sorting through reverse iterators leaves the largest amount first; equal amounts fall back to
  // the name, in reverse order.
  std::sort(sorted.rbegin(), sorted.rend());
  std::string text;
  for (int i = 0; i < count && i < static_cast<int>(sorted.size()); ++i) {
    text += (text.empty() ? "" : ", ") + sorted[static_cast<std::size_t>(i)].second + " " +
            figure(sorted[static_cast<std::size_t>(i)].first);
  }
  return text;
}

ThreadTable threads_of(pid_t pid) {
  ThreadTable table;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::string sched, name, wchan;
    try {
      sched = read_text(task.path() / "sched");
      name = read_text(task.path() / "comm");
      wchan = read_text(task.path() / "wchan");
    } catch (const std::runtime_error&) {
      continue;  // the thread ended meanwhile
    }
    // The kernel ends comm with a newline, which would otherwise break the joined list.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // Keyed by thread id, so that two tables taken at different times can be matched thread by
    // thread.
    table[std::stoi(task.path().filename().string())] = {name, field(sched, "nr_switches"), wchan};
  }
  return table;
}

// The switch counts run from each thread's start, so the activity is the difference: 120 before
// and 150 after gives 30. Threads that did not switch are left out unless they are new.
std::string thread_activity(const ThreadTable& before, const ThreadTable& after) {
  std::string text;
  const auto add = [&](const std::string& item) { text += (text.empty() ? "" : ", ") + item; };
  for (const auto& [id, thread] : after) {
    const auto was = before.find(id);
    const double switched = thread.switches - (was == before.end() ? 0 : was->second.switches);
    if (was == before.end())
      add(thread.name + " (started) " + figure(switched));
    else if (switched > 0)
      add(thread.name + " " + figure(switched));
  }
  // A thread that ended has no later count to compare, so the list shows where it was last seen
  // waiting.
  for (const auto& [id, thread] : before) {
    if (!after.contains(id)) add(thread.name + " (ended; had waited in " + thread.waiting_in + ")");
  }
  return text.empty() ? "none" : text;
}

// perf watches the process for as long as its own child `sleep` runs, which sets the window. The
// path is read from out_ because `out` has been moved from by then.
IdleProbe::IdleProbe(pid_t pid, std::chrono::seconds window, std::filesystem::path out)
    : out_(std::move(out)), window_(window) {
  perf_ = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{"perf", "stat", "-x,", "-e", "context-switches,task-clock", "-o",
                               out_.string(), "-p", std::to_string(pid), "--", "sleep",
                               std::to_string(window.count())},
      out_.string() + ".out", out_.string() + ".err");
}

IdleProbe::~IdleProbe() = default;

IdleProbe::Figures IdleProbe::finish() {
  // Blocks until the window is over, with 30 seconds to spare for perf to start and write its
  // results.
  const int status = perf_->wait(window_ + std::chrono::seconds(30));
  if (status != 0)
    throw std::runtime_error("perf stat failed: " + read_text(out_.string() + ".err"));
  // "value,unit,event,…" a line; "<not counted>" when no thread ran at all.
  Figures figures;
  std::istringstream lines(read_text(out_));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    // Passes over blank lines and others with fewer than three cells, so that cells[2] exists
    // below.
    if (cells.size() < 3) continue;
    if (cells[0] == "<not supported>")
      throw std::runtime_error("perf cannot count " + cells[2] + " here");
    const double value = cells[0] == "<not counted>" ? 0 : std::strtod(cells[0].c_str(), nullptr);
    if (cells[2] == "context-switches")
      figures.switches = value;
    else if (cells[2] == "task-clock")
      figures.cpu_ms = value;
  }
  return figures;
}

DirectTunnel::DirectTunnel(const std::string& standin_env, const std::filesystem::path& conf) {
  int fds[2];
  // Close-on-exec keeps both original descriptors out of the started program; the copy that dup2
  // makes on standard output does not carry the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The strings are built before the fork, so the child only has to make system calls, and they
  // outlive the argv pointers into them.
  const std::string program = (test::stand_in_dir() / "openfortivpn").string();
  const std::string conf_path = conf.string();
  char* const argv[] = {const_cast<char*>("openfortivpn"),    const_cast<char*>("-c"),
                        const_cast<char*>(conf_path.c_str()), const_cast<char*>("--realm"),
                        const_cast<char*>("radius"),          nullptr};
  // This is the program's whole environment; nothing is inherited from the benchmark.
  char* const envp[] = {const_cast<char*>(standin_env.c_str()), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so a reader sees the end of the output once the
  // program exits. A failed fork comes this way too and must close the read end itself, as output_
  // does not own it yet.
  if (pid_ < 0) {
    ::close(fds[0]);
    throw std::runtime_error("fork failed");
  }
  output_.reset(fds[0]);
}

// The read end is closed first, so a program blocked on a full pipe gets an error instead of
// waiting for a reader. The destructor runs only after a complete constructor, so pid_ is a real
// child.
DirectTunnel::~DirectTunnel() {
  output_.reset();
  (void)::kill(pid_, SIGTERM);
  // Waits again when a signal interrupts the call; the child is then reaped and leaves no zombie.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Keeps fractions of a millisecond, which callers need when they multiply by 1000 for
// microseconds.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void pause_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace corvex::bench
