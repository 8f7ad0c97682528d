// The one piece of state that the helper's connection threads share: which
// tunnel it holds. Created empty at start-up, alive for the whole process.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>

namespace corvex::helper {

struct TunnelState {
  // Guards the two fields below. Held only to read or change them and to
  // signal the held process, never while writing files, spawning, relaying
  // or waiting.
  std::mutex lock;

  // Set by the one `connect` that owns the tunnel, from its check until its
  // clean-up, so that two simultaneous `connect` requests can never both
  // write the configuration file and start a process.
  bool claimed = false;

  // The tunnel program this helper started and whose exit its `connect`
  // connection has not yet observed. Cleared only by that connection, after
  // reaping the process, so the id is never signalled once the system could
  // have handed it to another process.
  std::optional<pid_t> pid;
};

}  // namespace corvex::helper
