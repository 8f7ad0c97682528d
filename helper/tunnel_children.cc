#include "helper/tunnel_children.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/io.h"
#include "base/spawn.h"

namespace corvex::helper {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<pid_t> listed_children(pid_t parent) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/children");
    for (pid_t child; in >> child;) found.push_back(child);
  }
  ::closedir(dir);
  return found;
}

// The parent's id from /proc/<pid>/stat: the field after the state, which
// follows the name in parentheses (a name may hold spaces and parentheses,
// hence the last ")").
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  if (!(fields >> state >> ppid)) return std::nullopt;
  return ppid;
}

}  // namespace

void add_children(pid_t parent, std::vector<ChildProcess>& children) {
  for (const pid_t pid : listed_children(parent)) {
    const bool held = std::any_of(children.begin(), children.end(),
                                  [pid](const ChildProcess& c) { return c.pid == pid; });
    if (held) continue;
    UniqueFd pidfd(open_pidfd(pid));
    if (!pidfd) continue;  // gone already
    // The pidfd is on whatever process had the id when it was opened. If
    // that process still has it after the parent was read, the reading was
    // its own: an id is not handed out again before its process is reaped.
    if (parent_of(pid) != parent || signal_pidfd(pidfd.get(), 0) != 0) continue;
    children.push_back({pid, std::move(pidfd)});
  }
}

bool wait_ended(int pidfd, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{pidfd, POLLIN, 0};
    const int n = ::poll(&entry, 1, poll_timeout_until(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::vector<pid_t> end_children(const std::vector<ChildProcess>& children,
                                std::chrono::milliseconds grace) {
  std::vector<const ChildProcess*> left;
  const auto by_itself = Clock::now() + grace;
  for (const auto& child : children) {
    if (!wait_ended(child.pidfd.get(), by_itself)) left.push_back(&child);
  }
  std::vector<pid_t> killed;
  for (const auto* child : left) {
    // Fails only for a process that has ended in the meantime.
    if (signal_pidfd(child->pidfd.get(), SIGKILL) == 0) killed.push_back(child->pid);
  }
  const auto dead = Clock::now() + grace;
  for (const auto* child : left) (void)wait_ended(child->pidfd.get(), dead);
  return killed;
}

}  // namespace corvex::helper
