#include "tests/support/helper_standin.h"

#include <algorithm>
#include <sstream>

namespace corvex::test {

std::string StandIn::env_entry() const { return "CORVEX_STANDIN_DIR=" + dir_.path().string(); }

void StandIn::set_plan(const std::string& host, const std::string& plan) const {
  write_file(dir_ / (host + ".plan"), plan);
}

std::vector<StandInRun> StandIn::runs() const {
  std::vector<StandInRun> runs;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("run-") || !name.ends_with(".record")) continue;
    StandInRun run;
    // The digits start after the four characters of "run-", and stoi stops at the dot:
    // "run-417.record" gives 417, which then names "run-417.conf".
    run.pid = std::stoi(name.substr(4));
    run.conf = read_file(dir_ / ("run-" + std::to_string(run.pid) + ".conf"));
    std::istringstream lines(read_file(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      const std::string key = line.substr(0, space);
      // Only the first space splits, so "arg a b" keeps "a b" whole, and a line without a space is
      // all key.
      const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
      if (key == "arg")
        run.args.push_back(value);
      else if (key == "conf-mode")
        run.conf_mode = static_cast<unsigned>(std::stoul(value, nullptr, 8));
      else if (key == "fds")
        run.fds = value;
      else if (key == "sig-blocked")
        run.sig_blocked = value;
      else if (key == "sig-ignored")
        run.sig_ignored = value;
      else if (key == "sigterm")
        run.got_sigterm = true;
      else if (key == "child")
        run.session_child = std::stoi(value);
    }
    runs.push_back(std::move(run));
  }
  // Directory iteration has no defined order.
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return runs;
}

}  // namespace corvex::test
