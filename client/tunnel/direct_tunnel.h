// The tunnel without the helper: the client runs openfortivpn itself, with
// administrator rights through pkexec (which asks through the desktop's
// polkit agent), and stops it the same way.
//
// `run` owns, for the tunnel's lifetime, a configuration file that holds the
// one-time ticket: created in the user's runtime directory with mode 0600,
// exclusively and never through a symbolic link, and removed once the
// program has exited. Two detached watcher threads, one per output pipe,
// each with its own copy of the shell handle and the user name, hand every
// output line to ConnectionManager::on_tunnel_line; they end when their pipe
// closes, possibly after `run` has returned.
#pragma once

#include <filesystem>

#include "client/shell/shell.h"
#include "client/tunnel/endpoints.h"
#include "client/tunnel/reconnect.h"
#include "client/tunnel/ticket_client.h"

namespace corvex {

class DirectTunnel {
 public:
  // Blocks for the tunnel program's whole life. TunnelEnded once it has
  // exited, whatever its status (a cancelled authentication included);
  // Failed, with a "[corvex] " line on standard error, when it could not be
  // started: the file could not be created or written, a value holds a
  // control character, or pkexec could not be run. The program runs as
  // "pkexec env SSL_CERT_FILE=/dev/null SSL_CERT_DIR=/dev/null openfortivpn
  // -c <file> --realm radius", so that only the certificate digest lets a
  // gateway in.
  static AttemptOutcome run(const ShellHandle& shell, const EndpointConfig& config, const VpnTicket& ticket);

  // Runs "pkexec pkill -TERM -f 'openfortivpn -c'" and waits for it; its
  // status and a failure to start it are ignored. That also stops a tunnel
  // program the helper started.
  static void stop_all();

  // XDG_RUNTIME_DIR when set and valid UTF-8 (even when empty), else /tmp,
  // joined with "corvex-<process id>.conf".
  static std::filesystem::path conf_path();
};

}  // namespace corvex
