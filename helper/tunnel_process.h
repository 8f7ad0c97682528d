// Starting the tunnel program `openfortivpn` as a child of the helper.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/unique_fd.h"

namespace corvex::helper {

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
// (/etc/resolv.conf) stay readable. Started as base/spawn.h starts every
// child (default signal dispositions: the helper ignores SIGPIPE), with a
// pidfd, so that the tunnel is never signalled by a process id alone.
//
// Returns 0, or the errno of the failure (ENOENT when the program is not on
// the search path); on failure nothing is left running or open.
int spawn_tunnel_program(const std::string& realm, TunnelProcess& process);

}  // namespace corvex::helper
