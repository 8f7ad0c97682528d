// Starting the tunnel program `openfortivpn` as a child of the helper.
#pragma once

#include <sys/types.h>

#include <string>

#include "protocol/unique_fd.h"

namespace corvex::helper {

inline constexpr char kTunnelProgram[] = "openfortivpn";

// A started tunnel program. The caller owns the pipes and must reap `pid`.
struct TunnelProcess {
  pid_t pid = -1;
  UniqueFd output;  // read end of its standard output
  UniqueFd errors;  // read end of its standard error
};

// Starts `openfortivpn -c /run/corvex/of.conf --realm <realm>`, found through
// the helper's PATH, with the helper's environment, working directory,
// process group and standard input. The child gets an empty signal mask, the
// default disposition for every signal (the helper ignores SIGPIPE; and
// posix_spawn would leave glibc's two internal signals ignored, which is why
// this forks) and no descriptor besides its three standard streams. A failed
// exec reports its errno back through a close-on-exec pipe.
//
// Returns 0, or the errno of the failure (ENOENT when the program is not on
// the search path); on failure nothing is left running or open.
int spawn_tunnel_program(const std::string& realm, TunnelProcess& process);

// Waits for `pid` to exit, retrying when interrupted; the status is not used.
void reap(pid_t pid);

}  // namespace corvex::helper
