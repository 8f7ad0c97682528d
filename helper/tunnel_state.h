// The one piece of state that the helper's connection threads share: which
// tunnel it holds. Created empty at start-up, alive for the whole process.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/unique_fd.h"

namespace corvex::helper {

struct TunnelState {
  // Guards the fields below. Held only to read or change them and to signal
  // the held process, never while writing files, spawning, relaying or
  // waiting.
  std::mutex lock;

  // Set by the one `connect` that owns the tunnel, from its check until its
  // clean-up, so that two simultaneous `connect` requests can never both
  // write the configuration file and start a process.
  bool claimed = false;
  // Notified whenever `claimed` goes back to false, for a `connect` that
  // waits for the tunnel it stopped to make way.
  std::condition_variable released;

  // The tunnel program this helper started and whose exit its `connect`
  // connection has not yet observed. Set and cleared only by that
  // connection, which clears it once it has reaped the process.
  std::optional<pid_t> pid;
  // A pidfd on that process, open while `pid` is set. Signals go through it,
  // never by id: once the process is gone a signal fails instead of
  // reaching whatever process has taken the id since.
  UniqueFd pidfd;
  // An eventfd, open while `pid` is set, counted up each time the held
  // process is asked to stop: it wakes the `connect` connection that waits
  // for the exit, which gives the process a while to end before it kills it.
  UniqueFd stop_asked;
  // The user who asked for the tunnel: besides root the only one who may
  // stop it.
  uid_t owner = 0;
  // Counts the tunnels claimed so far, so that a watcher can tell its own
  // tunnel from a later one; each tunnel's link is named after its number.
  std::uint64_t serial = 0;
  // The held tunnel carries all IPv4 and the helper's table keeps IPv6 from
  // leaving beside it (ipv6_block.h); the status reply says so.
  bool ipv6_blocked = false;
};

}  // namespace corvex::helper
