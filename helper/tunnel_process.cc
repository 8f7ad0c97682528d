#include "helper/tunnel_process.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "protocol/messages.h"
#include "protocol/spawn.h"
#include "protocol/tunnel_conf.h"

extern char** environ;

namespace corvex::helper {
namespace {

// The helper's environment with the certificate authorities taken away.
std::vector<std::string> pinned_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    const bool replaced = std::any_of(
        std::begin(protocol::kPinOnlyEnvironment), std::end(protocol::kPinOnlyEnvironment),
        [&](std::string_view pin) { return text.starts_with(pin.substr(0, pin.find('=') + 1)); });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto pin : protocol::kPinOnlyEnvironment) entries.emplace_back(pin);
  return entries;
}

int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

}  // namespace

int spawn_tunnel_program(const std::string& realm, TunnelProcess& process) {
  UniqueFd out_read, out_write, err_read, err_write;
  if (int err = make_pipe(out_read, out_write)) return err;
  if (int err = make_pipe(err_read, err_write)) return err;

  SpawnOptions options;
  options.environment = pinned_environment();
  options.output = out_write.get();
  options.errors = err_write.get();
  options.umask = 022;
  options.pidfd = true;
  SpawnedProcess spawned;
  if (int err = spawn_process({protocol::kTunnelProgram, "-c", protocol::kConfPath, "--realm", realm}, options,
                              spawned)) {
    return err;
  }
  process.pid = spawned.pid;
  process.pidfd = std::move(spawned.pidfd);
  process.output = std::move(out_read);
  process.errors = std::move(err_read);
  return 0;
}

}  // namespace corvex::helper
