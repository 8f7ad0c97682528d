// corvex-bench: runs the benchmark sections and prints one table, each row
// with this project's figure, its baseline's figure from the same run and
// their ratio; writes the table, notes and the machine's description to a
// results file.
//
//   corvex-bench [--repeats N] [--idle-seconds S] [--settle-seconds S]
//                [--sections tray,helper,connect,ipv6] RESULTS_DIR
//
// Runs as root inside a desktop session of its own
// (tests/support/desktop-session.sh): the helper works on its fixed paths, so
// the program first moves into a private mount namespace; the tray programs
// need the X server and the session bus.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bench/bench.h"
#include "tests/support/desktop_session.h"
#include "tests/support/e2e_stack.h"
#include "tests/support/helper_fixture.h"
#include "tests/support/http_process.h"
#include "tests/support/oidc_provider.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace corvex;

// Gives the text after the first colon of the first matching line, with the blanks skipped, so
// "MemTotal:   2048 kB" yields "2048 kB". A matching line without a colon comes back whole, and an
// empty prefix matches the first line, which is how the Debian version is read. A file that cannot
// be opened gives "?", like one with no match.
std::string first_line_with(const std::string& file, const std::string& prefix) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (line.rfind(prefix, 0) == 0) {
      const auto colon = line.find(':');
      return colon == std::string::npos ? line
                                        : line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "?";
}

// An exception from the query becomes the text "not installed", so a machine without one of the
// packages still gets its report.
std::string package_version(const std::string& package) {
  try {
    return test::run_program({"dpkg-query", "-W", "-f=${Version}", package});
  } catch (const std::exception&) {
    return "not installed";
  }
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Call this after the sections have run: the load at the end is read while the text is built,
// whereas the one at the start has to be handed in.
std::string machine(const std::string& load_before) {
  // Zeroed first because the result of uname is not checked: if it failed, the fields would print
  // as empty strings.
  utsname name{};
  ::uname(&name);
  std::ostringstream text;
  text
      << "- CPU: " << first_line_with("/proc/cpuinfo", "model name") << ", "
      << ::sysconf(_SC_NPROCESSORS_ONLN) << " online\n"
      << "- Memory: " << first_line_with("/proc/meminfo", "MemTotal") << "\n"
      << "- System: Debian " << first_line_with("/etc/debian_version", "") << ", Linux "
      << name.release << " " << name.machine << "\n"
      << "- Desktop: Xvfb, a private session bus, gnome-keyring; no window manager, no compositor; a "
         "status-notifier watcher of the benchmark's own as the tray host\n"
      << "- Packages: GTK " << package_version("libgtk-3-0") << ", WebKitGTK "
      << package_version("libwebkit2gtk-4.1-0") << ", libayatana-appindicator3 "
      << package_version("libayatana-appindicator3-1") << ", nm-applet "
      << package_version("network-manager-gnome") << "\n"
      << "- Build: " << CORVEX_BUILD_TYPE << ", "
      << "GCC " << __VERSION__ << "\n"
      << "- Load average (1, 5, 15 min): " << load_before << " at the start, " << load_average()
      << " at the end\n";
  return text.str();
}

// Formats the current time in UTC. The result has to fit in 64 bytes with its terminator, since
// strftime leaves the buffer unspecified otherwise.
std::string timestamp(const char* format) {
  const std::time_t now = std::time(nullptr);
  char text[64];
  std::strftime(text, sizeof text, format, std::gmtime(&now));
  return text;
}

int usage() {
  std::cerr << "usage: corvex-bench [--repeats N] [--idle-seconds S] [--settle-seconds S] "
               "[--sections tray,helper,connect,ipv6] RESULTS_DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  // "ipv6" is not listed because "helper" brings it in.
  std::string sections = "tray,helper,connect";
  std::filesystem::path results_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last has no value, so it matches none of the option branches; the directory
    // branch refuses anything that starts with "--", and the usage text follows.
    const bool has_value = i + 1 < argc;
    if (arg == "--repeats" && has_value)
      options.repeats = std::atoi(argv[++i]);
    else if (arg == "--idle-seconds" && has_value)
      options.idle = std::chrono::seconds(std::atoi(argv[++i]));
    else if (arg == "--settle-seconds" && has_value)
      options.settle = std::chrono::seconds(std::atoi(argv[++i]));
    else if (arg == "--sections" && has_value)
      sections = argv[++i];
    else if (results_dir.empty() && arg.rfind("--", 0) != 0)
      results_dir = arg;
    else
      return usage();
  }
  // atoi turns text that is not a number into 0, so "--repeats x" ends here too.
  if (results_dir.empty() || options.repeats < 1) return usage();
  // These are substring tests, so neither the order nor the separator in the list matters, and an
  // unknown name selects nothing.
  const bool wanted_tray = sections.find("tray") != std::string::npos;
  const bool wanted_helper = sections.find("helper") != std::string::npos;
  const bool wanted_connect = sections.find("connect") != std::string::npos;
  // Part of the helper's section, and alone as "ipv6".
  const bool wanted_ipv6 = wanted_helper || sections.find("ipv6") != std::string::npos;

  try {
    // Comes before anything is started, because child processes inherit the mount namespace they
    // are created in.
    test::enter_private_run_dir();
    // Read before the desktop and the demo stack start, so that their load is not in the figure
    // for the start.
    const std::string load_before = load_average();
    const test::TempDir scratch;
    options.program = CORVEX_PROGRAM;
    options.minimal_tray = CORVEX_BENCH_TRAY;
    options.minimal_tray_webkit = CORVEX_BENCH_TRAY_WEBKIT;
    options.echo_server = CORVEX_BENCH_ECHO;
    options.icon_dir = CORVEX_ICON_DIR;
    options.scratch = scratch.path();

    // One desktop for the whole run, as a user has: home, keychain, and the
    // demo stack's identity provider and bridge (which also answers the
    // update check with this version, so that it stays quiet).
    test::PrivateDesktopDirs dirs;
    test::Keyring keyring;
    test::OidcProvider provider;
    const test::TempDir holds;
    // Needs the provider's URL, so it is built after the provider and destroyed before it. The
    // variables set below must be in place before a section runs, since programs inherit the
    // environment at their start; setenv copies the text, so the temporaries may go.
    const test::DemoBridge bridge(provider.issuer_url(), CORVEX_PROGRAM_VERSION, holds.path());
    ::setenv("OLV_KEYCLOAK", provider.issuer_url().c_str(), 1);
    ::setenv("OLV_BRIDGE", bridge.url().c_str(), 1);
    ::setenv("OLV_VPN", bridge.gateway().c_str(), 1);
    ::setenv("OLV_TRUSTED_CERT", std::string(64, 'a').c_str(), 1);
    ::setenv("OLV_DL", (bridge.url() + "/corvex").c_str(), 1);

    bench::Report report;
    // The sections run one after another in this fixed order, whatever order --sections gives, and
    // all add to the same report.
    if (wanted_tray) {
      std::cout << "[bench] tray: footprint, start-up, sign-in window, idle cost" << std::endl;
      bench::tray_bench(options, report);
    }
    if (wanted_helper) {
      std::cout << "[bench] helper: memory, status round trips, output relay" << std::endl;
      bench::helper_bench(options, report);
    }
    // Runs once even when both "helper" and "ipv6" are listed.
    if (wanted_ipv6) {
      std::cout << "[bench] helper: IPv6 block beside a full tunnel" << std::endl;
      bench::ipv6_block_bench(options, report);
    }
    if (wanted_connect) {
      std::cout << "[bench] connect" << std::endl;
      bench::connect_bench(options, report);
    }

    // Built once, so the terminal and the file show the same table; it is printed first and stays
    // visible if writing the file fails.
    const std::string table = report.table();
    std::cout << table << std::flush;
    std::ostringstream file;
    file
        << "# Benchmark results, " << timestamp("%Y-%m-%d %H:%M UTC") << "\n\n"
        << "Each figure is the median of " << options.repeats
        << " runs, with the lowest and highest in brackets; one warm-up run of each program came first and "
           "is not counted, and the programs took turns. PSS splits shared pages fairly among the processes "
           "that map them; USS is the process's own; RSS counts every page it maps. The ratio is Corvex's "
           "median over the baseline's.\n\n"
        << "## Machine\n\n"
        << machine(load_before) << "\n## Figures\n\n"
        << table << "\n## Notes\n\n"
        << report.notes();
    // Made only now, so a run that fails earlier leaves no empty directory behind; one that
    // already exists is no error.
    std::filesystem::create_directories(results_dir);
    const auto path = results_dir / (timestamp("%Y-%m-%d-%H%M") + ".md");
    test::write_file(path, file.str());
    std::cout << "[bench] results written to " << path.string() << std::endl;
    return 0;
  } catch (const std::exception& error) {
    // The objects of the try block are already destroyed here, so the demo stack and the scratch
    // directory's owner are gone before the message is printed. Status 1 means a failed run, as
    // opposed to 2 for wrong arguments.
    std::cerr << "[bench] failed: " << error.what() << std::endl;
    return 1;
  }
}
