/*
 * Walks the process tree by reading /proc and answers questions about what is still running. The
 * name lookups build on the descendant walk, which in turn asks for one process's children at a
 * time. Processes come and go meanwhile, so each result is a snapshot, and entries that vanish
 * midway simply read as empty.
 */
#include "tests/support/process_tree.h"

#include <dirent.h>
#include <sys/prctl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace corvex::test {
namespace {

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  // The kernel lists children per thread that started them, so every thread of the process is
  // visited, not just the main one.
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + entry->d_name + "/children");
    for (pid_t child; in >> child;) found.push_back(child);
  }
  ::closedir(dir);
  return found;
}

// Ended and not yet reaped ("Z" in /proc/PID/stat, after the name in brackets).
bool is_zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  // The name may itself hold brackets or spaces, so the last ')' counts: in "12 (a) b) Z" it is at
  // 8 and the state at 10.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> all;
  std::vector<pid_t> next = children_of(pid);
  while (!next.empty()) {
    const pid_t child = next.back();
    next.pop_back();
    // A zombie is left out of the result, but its children are still looked up.
    if (!is_zombie(child)) all.push_back(child);
    for (pid_t grandchild : children_of(child)) next.push_back(grandchild);
  }
  return all;
}

bool has_ended(pid_t pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid)) || is_zombie(pid);
}

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<std::string> descendant_names(pid_t pid) {
  std::vector<std::string> names;
  for (const pid_t child : descendants_of(pid)) {
    // An empty name means the process went away after the walk found it.
    if (std::string name = process_name(child); !name.empty()) names.push_back(std::move(name));
  }
  return names;
}

pid_t descendant_named(pid_t pid, const std::string& name) {
  for (const pid_t child : descendants_of(pid)) {
    if (process_name(child) == name) return child;
  }
  return -1;
}

void adopt_orphans() {
  // Orphans are handed over only from this call on, so it must come before the children whose
  // leftovers matter. Forked children do not inherit the setting.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    throw std::runtime_error("cannot become a subreaper");
}

}  // namespace corvex::test
