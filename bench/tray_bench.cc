// The tray client against a minimal GTK tray and Debian's nm-applet: the
// footprint once idle, the start-up, the idle cost, and the footprint after
// a sign-in window was opened and closed.
#include <signal.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench.h"
#include "client/shell/settings.h"
#include "client/signin/keychain.h"
#include "tests/support/desktop_session.h"
#include "tests/support/desktop_tray.h"
#include "tests/support/e2e_login.h"
#include "tests/support/e2e_tray.h"

namespace corvex::bench {
namespace {

using test::ChildProcess;
using test::StatusItem;
using test::TrayWatcher;

struct Program {
  std::string name;
  std::vector<std::string> argv;
};

// One program started in the session and shown in the tray.
struct Running {
  std::unique_ptr<ChildProcess> process;
  StatusItem item;
  double startup_ms = 0;  // process start to the item's registration
};

Running start(TrayWatcher& watcher, const Program& program, const std::filesystem::path& dir) {
  Running running;
  const auto started = std::chrono::steady_clock::now();
  running.process = std::make_unique<ChildProcess>(program.argv, dir / (program.name + ".out"),
                                                   dir / (program.name + ".err"));
  running.item = test::wait_for_item_of(watcher, running.process->pid());
  running.startup_ms = ms_since(started);
  return running;
}

struct Footprint {
  Memory idle;
  double startup_ms = 0;
  // corvex only: after the sign-in window was opened and closed.
  Memory after_window;
  double children_pss = 0;
  std::string children;
};

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

Footprint footprint_run(TrayWatcher& watcher, const Program& program, bool sign_in_window,
                        const Options& options) {
  Footprint result;
  Running running = start(watcher, program, options.scratch);
  result.startup_ms = running.startup_ms;
  pause_for(options.settle);
  result.idle = memory_of(running.process->pid());
  if (!sign_in_window) return result;

  const test::TrayItemClient tray(running.item);
  tray.click(tray.entry("连接").id);
  const test::LoginWindowDriver login(options.scratch);
  const auto window = login.wait_for_window();
  login.wait_for_sign_in_form(window);
  close_window(window.window_id);
  test::wait_until([&] { return !login.window_exists(); }, "the sign-in window to close");
  test::wait_until([&] { return tray.entry("连接").enabled; }, "连接 to be offered again");
  pause_for(options.settle);
  result.after_window = memory_of(running.process->pid());
  for (const pid_t child : descendants_of(running.process->pid())) {
    try {
      result.children_pss += memory_of(child).pss;
      result.children += (result.children.empty() ? "" : ", ") + process_name(child);
    } catch (const std::runtime_error&) {
      // ended meanwhile
    }
  }
  return result;
}

std::string thread_list(const CpuCounters& before, const CpuCounters& after) {
  std::string text;
  for (const auto& [name, count] : after.switches_by_thread) {
    const auto was = before.switches_by_thread.find(name);
    const double woke = count - (was == before.switches_by_thread.end() ? 0 : was->second);
    if (woke > 0) text += (text.empty() ? "" : ", ") + name + " " + std::to_string(static_cast<long>(woke));
  }
  return text.empty() ? "none" : text;
}

}  // namespace

void tray_bench(const Options& options, Report& report) {
  const std::array<Program, 3> programs{{
      {"corvex", {options.program.string()}},
      {"minimal-tray", {options.minimal_tray.string(), options.icon_dir.string()}},
      {"nm-applet", {"nm-applet", "--indicator"}},
  }};
  const std::string baseline_names[3] = {"", "minimal GTK tray", "nm-applet"};
  // A user who has not signed in yet: no automatic connect, nothing stored.
  Settings::save(false, false);
  RefreshTokenStore::erase();
  TrayWatcher watcher;

  // Footprint and start-up: one program at a time, so that shared libraries
  // are not split with the others.
  std::array<Samples, 3> pss, uss, rss, startup;
  Samples after_pss, after_uss, idle_pss, idle_uss, children_pss, tree_pss;
  std::string children;
  for (int round = 0; round <= options.repeats; ++round) {
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (round + turn) % 3;
      const Footprint run = footprint_run(watcher, programs[which], which == 0, options);
      if (round == 0) continue;  // warm-up
      pss[which].add(run.idle.pss);
      uss[which].add(run.idle.uss);
      rss[which].add(run.idle.rss);
      startup[which].add(run.startup_ms);
      if (which == 0) {
        idle_pss.add(run.idle.pss);
        idle_uss.add(run.idle.uss);
        after_pss.add(run.after_window.pss);
        after_uss.add(run.after_window.uss);
        children_pss.add(run.children_pss);
        tree_pss.add(run.after_window.pss + run.children_pss);
        if (!run.children.empty()) children = run.children;
      }
    }
  }
  for (int base = 1; base < 3; ++base) {
    report.add({"1. Tray idle PSS", "KiB", pss[0], baseline_names[base], pss[base]});
    report.add({"1. Tray idle USS", "KiB", uss[0], baseline_names[base], uss[base]});
    report.add({"1. Tray idle RSS", "KiB", rss[0], baseline_names[base], rss[base]});
  }
  for (int base = 1; base < 3; ++base) {
    report.add({"2. Start-up to tray ready", "ms", startup[0], baseline_names[base], startup[base]});
  }
  report.add({"4. PSS after sign-in window closed", "KiB", after_pss, "corvex idle, same runs", idle_pss});
  report.add({"4. USS after sign-in window closed", "KiB", after_uss, "corvex idle, same runs", idle_uss});
  report.add({"4. PSS with child processes left", "KiB", tree_pss, "corvex idle, same runs", idle_pss});
  report.note("4. Sign-in window",
              "Processes left running under corvex after the window closed: " +
                  (children.empty() ? std::string("none") : children) + ".");

  // Idle cost: the three side by side in one session for the window; idle
  // programs do not disturb each other.
  std::array<Samples, 3> switches, cpu;
  std::array<std::string, 3> threads;
  for (int round = 1; round <= options.repeats; ++round) {
    std::array<Running, 3> running;
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (round + turn) % 3;
      running[which] = start(watcher, programs[which], options.scratch);
    }
    pause_for(options.settle);
    std::array<CpuCounters, 3> before;
    for (int which = 0; which < 3; ++which) before[which] = cpu_counters_of(running[which].process->pid());
    pause_for(options.idle);
    for (int which = 0; which < 3; ++which) {
      const CpuCounters after = cpu_counters_of(running[which].process->pid());
      switches[which].add(after.switches - before[which].switches);
      cpu[which].add(after.run_ms - before[which].run_ms);
      threads[which] = thread_list(before[which], after);
    }
  }
  const std::string window = std::to_string(options.idle.count()) + " s";
  for (int base = 1; base < 3; ++base) {
    report.add({"3. Idle context switches in " + window, "count", switches[0], baseline_names[base],
                switches[base]});
    report.add({"3. Idle CPU time in " + window, "ms", cpu[0], baseline_names[base], cpu[base]});
  }
  for (int which = 0; which < 3; ++which) {
    report.note("3. Idle cost", "Context switches by thread in the last window, " + programs[which].name +
                                    ": " + threads[which] + ".");
  }
}

}  // namespace corvex::bench
