// Starting the tunnel program `openfortivpn` as a child of the helper.
#pragma once

#include <sys/types.h>

#include <string>

#include "protocol/unique_fd.h"

namespace corvex::helper {

inline constexpr char kTunnelProgram[] = "openfortivpn";

// A started tunnel program. The caller owns the pipes and the pidfd and must
// reap `pid`.
struct TunnelProcess {
  pid_t pid = -1;
  UniqueFd pidfd;   // opened before anything could reap the process
  UniqueFd output;  // read end of its standard output
  UniqueFd errors;  // read end of its standard error
};

// Starts `openfortivpn -c /run/corvex/of.conf --realm <realm>`, found through
// the helper's PATH, with the helper's working directory, process group and
// standard input, and the helper's environment with SSL_CERT_FILE and
// SSL_CERT_DIR set so that the configured certificate digest is the only
// thing that lets a gateway in (protocol::kPinOnlyEnvironment). Its umask is
// the usual 022, not the helper's own, so that files it makes for everyone
// (/etc/resolv.conf) stay readable. The child gets an empty signal mask, the
// default disposition for every signal (the helper ignores SIGPIPE; and
// posix_spawn would leave glibc's two internal signals ignored, which is why
// this forks) and no descriptor besides its three standard streams. A failed
// exec reports its errno back through a close-on-exec pipe.
//
// Returns 0, or the errno of the failure (ENOENT when the program is not on
// the search path); on failure nothing is left running or open.
int spawn_tunnel_program(const std::string& realm, TunnelProcess& process);

// pidfd_open(2) and pidfd_send_signal(2), straight to the kernel: the glibc
// of Debian 12 declares its wrappers without C linkage, so C++ code cannot
// link against them. Both return -1 and set errno on failure.
int open_pidfd(pid_t pid);
int signal_pidfd(int pidfd, int sig);

// Waits for `pid` to exit, retrying when interrupted; the status is not used.
void reap(pid_t pid);

}  // namespace corvex::helper
