/*
 * Builds the child's environment, connects its standard output and error to two pipes and spawns
 * it, then moves the pid, the pidfd and the read ends into the caller's struct.
 */
#include "helper/tunnel_process.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/spawn.h"
#include "protocol/messages.h"
#include "protocol/tunnel_conf.h"

extern char** environ;

namespace corvex::helper {
namespace {

// The helper's environment with the certificate authorities taken away.
std::vector<std::string> pinned_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    // Compares up to and including the '=', so a longer name with the same beginning is kept. Each
    // pin must contain '=': without one, npos + 1 wraps to 0 and the empty prefix would drop every
    // entry.
    const bool replaced = std::any_of(
        std::begin(protocol::kPinOnlyEnvironment), std::end(protocol::kPinOnlyEnvironment),
        [&](std::string_view pin) { return text.starts_with(pin.substr(0, pin.find('=') + 1)); });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto pin : protocol::kPinOnlyEnvironment) entries.emplace_back(pin);
  return entries;
}

}  // namespace

int spawn_tunnel_program(const std::string& realm, TunnelProcess& process) {
  Pipe output, errors;
  if (int err = make_pipe(output)) return err;
  if (int err = make_pipe(errors)) return err;

  SpawnOptions options;
  options.environment = pinned_environment();
  options.output = output.write.get();
  options.errors = errors.write.get();
  options.umask = 022;
  options.pidfd = true;
  SpawnedProcess spawned;
  if (int err =
          spawn_process({protocol::kTunnelProgram, "-c", protocol::kConfPath, "--realm", realm},
                        options, spawned)) {
    return err;
  }
  // Reached only on success, so a failure leaves `process` as it was. The write ends close with
  // the local pipes on return; held open here, they would keep the readers from seeing end of
  // file.
  process.pid = spawned.pid;
  process.pidfd = std::move(spawned.pidfd);
  process.output = std::move(output.read);
  process.errors = std::move(errors.read);
  return 0;
}

}  // namespace corvex::helper
