// The tunnel program's own children, which a stop must also see gone.
// openfortivpn runs pppd in a session of its own on a terminal (forkpty), so
// no signal to the helper's process group reaches it, and once openfortivpn
// has ended pppd belongs to init: from then on only a handle taken while it
// was still openfortivpn's child says which process it is. pppd ends by
// itself when its terminal closes with openfortivpn; one that does not is
// killed through that handle, never by a process id or a name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "base/unique_fd.h"

namespace corvex::helper {

struct ChildProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// Adds pidfds on the direct children of `parent` (of each of its threads, as
// /proc/<parent>/task/<tid>/children lists them) to `children`, skipping
// those it holds already. Each is checked to be `parent`'s child after its
// pidfd was opened, so none can be a process that took a freed id since
// the listing. Call while `parent` runs and is not yet reaped: at its exit
// its children pass to another parent. Children that cannot be opened are
// left out.
void add_children(pid_t parent, std::vector<ChildProcess>& children);

// Waits until the process of `pidfd` has ended (ended and not yet reaped
// counts), at most until `deadline`. True when it has ended.
bool wait_ended(int pidfd, std::chrono::steady_clock::time_point deadline);

// Gives each of `children` up to `grace` to end by itself, kills those left
// with SIGKILL and waits up to `grace` again for them (a process stuck in
// the kernel is not waited for longer). Returns the ids of those killed.
std::vector<pid_t> end_children(const std::vector<ChildProcess>& children,
                                std::chrono::milliseconds grace);

}  // namespace corvex::helper
