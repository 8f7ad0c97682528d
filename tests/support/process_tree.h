// Processes as /proc shows them, for tests and benchmarks that check what a
// program leaves running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvex::test {

// The process's children, their children and so on (none when it is gone);
// processes that have ended and wait to be reaped do not count.
std::vector<pid_t> descendants_of(pid_t pid);
// Whether it has ended: gone, or ended and waiting to be reaped.
bool has_ended(pid_t pid);
// Its name as the kernel keeps it (/proc/PID/comm, at most 15 bytes), or ""
// once it is gone.
std::string process_name(pid_t pid);
// Its descendants' names, in no particular order.
std::vector<std::string> descendant_names(pid_t pid);
// The first descendant with that name, or -1.
pid_t descendant_named(pid_t pid, const std::string& name);

// Makes this process the one that orphans below it are handed to, so that
// whatever a child leaves behind when it ends stays among this process's
// descendants, where the functions above see it.
void adopt_orphans();

}  // namespace corvex::test
