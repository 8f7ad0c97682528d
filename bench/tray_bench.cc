// The tray client against a minimal GTK tray and Debian's nm-applet: the
// footprint once idle, the start-up, the idle cost, and the footprint after
// a sign-in window was opened and closed.
#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "bench/bench.h"
#include "client/common/endpoints.h"
#include "client/shell/settings.h"
#include "client/signin/authorization.h"
#include "client/signin/keychain.h"
#include "tests/support/desktop_session.h"
#include "tests/support/desktop_tray.h"
#include "tests/support/e2e_login.h"
#include "tests/support/e2e_tray.h"
#include "tests/support/process_tree.h"
#include "tests/support/x_window.h"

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
  std::string largest;  // private memory by mapping, when idle
  double startup_ms = 0;
  // Programs that open the sign-in window on "连接": from the click to the
  // identity provider's form painted in it.
  double form_ms = 0;
  // corvex only: after the sign-in window was opened and closed.
  Memory after_window;
  double children_pss = 0;
  std::string children;
  // corvex only: with its status window open (shown by a second start).
  Memory status_window;
};

// What a run does besides the idle measurement.
enum class Window { kNone, kFormOnly, kFormAndAfter };

// Clicks "连接" and returns the milliseconds until the identity provider's
// form is painted in the sign-in window, which is then closed as a user
// closes it. Watched closely (a few milliseconds between looks) so that the
// figure is the program's, not the watcher's.
double connect_to_form(const test::TrayItemClient& tray, const test::LoginWindowDriver& login) {
  const auto clicked = std::chrono::steady_clock::now();

  tray.click(tray.entry("连接").id);
  std::string window;
  while ((window = login.window_with_form()).empty()) {
    if (ms_since(clicked) > 120000) throw std::runtime_error("the sign-in form did not appear");
    pause_for(std::chrono::milliseconds(2));
  }
  const double took = ms_since(clicked);
  test::close_window(window);
  test::wait_until([&] { return !login.window_exists(); }, "the sign-in window to close");
  return took;
}

Footprint footprint_run(TrayWatcher& watcher, const Program& program, Window window,
                        const Options& options) {
  Footprint result;
  Running running = start(watcher, program, options.scratch);
  result.startup_ms = running.startup_ms;
  pause_for(options.settle);
  result.idle = memory_of(running.process->pid());
  result.largest = largest_private_mappings(running.process->pid(), 12);
  if (window == Window::kNone) return result;

  const test::TrayItemClient tray(running.item);
  result.form_ms = connect_to_form(tray, test::LoginWindowDriver(options.scratch));
  if (window == Window::kFormOnly) return result;
  test::wait_until([&] { return tray.entry("连接").enabled; }, "连接 to be offered again");
  pause_for(options.settle);
  result.after_window = memory_of(running.process->pid());
  for (const pid_t child : test::descendants_of(running.process->pid())) {
    try {
      result.children_pss += memory_of(child).pss;
      result.children += (result.children.empty() ? "" : ", ") + test::process_name(child);
    } catch (const std::runtime_error&) {
      // ended meanwhile
    }
  }

  // A second start shows the status window, which is created only then.
  ChildProcess second(program.argv, options.scratch / "second.out", options.scratch / "second.err");
  if (second.wait() != 0) throw std::runtime_error("the second start failed");
  test::wait_until([] { return !test::find_window("Corvex").empty(); }, "the status window");
  pause_for(options.settle);
  result.status_window = memory_of(running.process->pid());
  test::close_window(test::find_window("Corvex"));
  return result;
}

}  // namespace

void tray_bench(const Options& options, Report& report) {
  // The fourth, for the diagnosis: the minimal tray with WebKitGTK linked
  // in, which tells how much of a gap is the loading of the web view's
  // libraries alone. Once idle is measured, its "连接" opens the sign-in
  // window right in the tray's process on an authorization URL of the
  // identity provider, as a tray with the web view built in does: the floor
  // for the time to the sign-in form.
  constexpr int kPrograms = 4, kCompared = 3, kWebKitTray = 3;
  const std::string login_url = AuthorizationRequest::create(EndpointConfig::from_env(), 9).url;
  const std::array<Program, kPrograms> programs{{
      {"corvex", {options.program.string()}},
      {"minimal-tray", {options.minimal_tray.string(), options.icon_dir.string()}},
      {"nm-applet", {"nm-applet", "--indicator"}},
      {"minimal-tray-webkit",
       {options.minimal_tray_webkit.string(), options.icon_dir.string(), login_url}},
  }};
  const std::string baseline_names[kPrograms] = {
      "", "minimal GTK tray", "nm-applet", "diagnosis: minimal tray + WebKitGTK linked, unused"};
  // A user who has not signed in yet: no automatic connect, nothing stored.
  Settings::save(false, false);
  RefreshTokenStore::erase();
  TrayWatcher watcher;

  // Footprint and start-up: one program at a time, so that shared libraries
  // are not split with the others.
  std::array<Samples, kPrograms> pss, uss, rss, startup, form;
  Samples after_pss, after_uss, idle_pss, idle_uss, children_pss, tree_pss, window_pss;
  std::string children;
  std::array<std::string, kPrograms> largest;
  for (int round = 0; round <= options.repeats; ++round) {
    for (int turn = 0; turn < kPrograms; ++turn) {
      const int which = (round + turn) % kPrograms;
      const Window window = which == 0             ? Window::kFormAndAfter
                            : which == kWebKitTray ? Window::kFormOnly
                                                   : Window::kNone;
      const Footprint run = footprint_run(watcher, programs[which], window, options);
      if (round == 0) continue;  // warm-up
      pss[which].add(run.idle.pss);
      uss[which].add(run.idle.uss);
      rss[which].add(run.idle.rss);
      startup[which].add(run.startup_ms);
      form[which].add(run.form_ms);
      largest[which] = run.largest;
      if (which == 0) {
        idle_pss.add(run.idle.pss);
        idle_uss.add(run.idle.uss);
        after_pss.add(run.after_window.pss);
        after_uss.add(run.after_window.uss);
        children_pss.add(run.children_pss);
        tree_pss.add(run.after_window.pss + run.children_pss);
        window_pss.add(run.status_window.pss);
        if (!run.children.empty()) children = run.children;
      }
    }
  }
  for (int base = 1; base < kPrograms; ++base) {
    report.add({"1. Tray idle PSS", "KiB", pss[0], baseline_names[base], pss[base]});
    report.add({"1. Tray idle USS", "KiB", uss[0], baseline_names[base], uss[base]});
    report.add({"1. Tray idle RSS", "KiB", rss[0], baseline_names[base], rss[base]});
  }
  report.add({"1. Tray PSS with the status window open", "KiB", window_pss,
              "corvex idle, same runs", idle_pss});
  for (int base = 1; base < kPrograms; ++base) {
    report.add(
        {"2. Start-up to tray ready", "ms", startup[0], baseline_names[base], startup[base]});
  }
  for (int which = 0; which < kPrograms; ++which) {
    report.note("1. Tray idle footprint", "Largest private mappings (KiB) of " +
                                              programs[which].name +
                                              " in its last run: " + largest[which] + ".");
  }
  report.add({"4. \"连接\" to the sign-in form painted", "ms", form[0],
              "minimal tray with the web view built in", form[kWebKitTray]});
  report.add(
      {"4. PSS after sign-in window closed", "KiB", after_pss, "corvex idle, same runs", idle_pss});
  report.add(
      {"4. USS after sign-in window closed", "KiB", after_uss, "corvex idle, same runs", idle_uss});
  report.add(
      {"4. PSS with child processes left", "KiB", tree_pss, "corvex idle, same runs", idle_pss});
  report.note("4. Sign-in window", "Processes left running under corvex after the window closed: " +
                                       (children.empty() ? std::string("none") : children) + ".");

  // Idle cost: the three side by side in one session for the window; idle
  // programs do not disturb each other.
  std::array<Samples, kCompared> switches, cpu;
  std::array<std::string, kCompared> threads;
  for (int round = 1; round <= options.repeats; ++round) {
    std::array<Running, kCompared> running;
    for (int turn = 0; turn < kCompared; ++turn) {
      const int which = (round + turn) % kCompared;
      running[which] = start(watcher, programs[which], options.scratch);
    }
    pause_for(options.settle);
    std::array<ThreadTable, kCompared> before;
    std::array<std::unique_ptr<IdleProbe>, kCompared> probes;
    for (int which = 0; which < kCompared; ++which) {
      const pid_t pid = running[which].process->pid();
      before[which] = threads_of(pid);
      probes[which] = std::make_unique<IdleProbe>(
          pid, options.idle, options.scratch / (programs[which].name + ".perf"));
    }
    for (int which = 0; which < kCompared; ++which) {
      const IdleProbe::Figures figures = probes[which]->finish();
      switches[which].add(figures.switches);
      cpu[which].add(figures.cpu_ms);
      threads[which] += "\n  - run " + std::to_string(round) + ": " +
                        thread_activity(before[which], threads_of(running[which].process->pid()));
    }
  }
  const std::string window = std::to_string(options.idle.count()) + " s";
  for (int base = 1; base < kCompared; ++base) {
    report.add({"3. Idle context switches in " + window, "count", switches[0], baseline_names[base],
                switches[base]});
    report.add({"3. Idle CPU time in " + window, "ms", cpu[0], baseline_names[base], cpu[base]});
  }
  for (int which = 0; which < kCompared; ++which) {
    report.note("3. Idle cost", "Threads that switched in the window, " + programs[which].name +
                                    ":" + threads[which]);
  }
}

}  // namespace corvex::bench
