// The tunnel without the helper: the client runs openfortivpn itself, with
// administrator rights through pkexec (which asks through the desktop's
// polkit agent), and stops it the same way.
//
// `run` owns, for the tunnel's lifetime, a configuration file that holds the
// one-time ticket: created in the user's runtime directory with mode 0600,
// exclusively and never through a symbolic link, and removed once the
// program has exited. Two detached watcher threads, one per output pipe,
// each with its own copy of the caller's line handler, hand it every output
// line; they end when their pipe closes, possibly after `run` has returned.
//
// One DirectTunnel per process, owned by the connection. While `run` runs,
// it remembers the tunnel it started, so that a stop reaches that tunnel
// and nothing else, and asks for no authentication at all when there is
// none. Its operations may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/common/endpoints.h"
#include "client/tunnel/ticket_client.h"

namespace corvex {

class DirectTunnel {
 public:
  enum class End {
    kTunnelEnded,    // the tunnel program ran and has exited, whatever its status
    kFailed,         // it could not be started; a "[corvex] " line says why
    kNotAuthorized,  // pkexec refused it (dismissed or failed authentication); said in the log
  };

  // The pkexec the tunnel runs through: by absolute path, since whoever
  // started the tray chose its PATH, and a pkexec found there would be shown
  // the user's password. Tests hand a stand-in, as no polkit runs where
  // they do; the program keeps the default.
  static constexpr char kPkexec[] = "/usr/bin/pkexec";
  explicit DirectTunnel(std::filesystem::path pkexec = kPkexec);
  DirectTunnel(const DirectTunnel&) = delete;
  DirectTunnel& operator=(const DirectTunnel&) = delete;

  // Blocks for the tunnel program's whole life. Failed when the file could
  // not be created or written, a value holds a control character, or pkexec
  // could not be run; NotAuthorized when pkexec ended with 126 or 127 (it ran
  // nothing then). The program runs as "/usr/bin/pkexec /usr/bin/env
  // SSL_CERT_FILE=/dev/null SSL_CERT_DIR=/dev/null openfortivpn -c <file>
  // --realm radius", so that only the certificate digest lets a gateway in.
  // pkexec and env go by absolute path, never by this process's PATH; the
  // tunnel program is found on pkexec's own secure PATH.
  // `on_line` gets every line of the program's output, from the two
  // watcher threads (at the same time, and after `run` has returned).
  using LineFn = std::function<void(std::string_view line)>;
  End run(const EndpointConfig& config, const VpnTicket& ticket, LineFn on_line);

  // Whether a tunnel runs through `run` right now.
  bool running() const;

  // Stops the tunnel `run` started, if one runs: "/usr/bin/pkexec
  // /usr/bin/pkill -TERM -f" with a pattern that matches only its command line, the one holding
  // this process's configuration file path, and waits for it. Without one,
  // nothing runs. The error says when pkexec could not be run or refused.
  Status stop() const;

  // XDG_RUNTIME_DIR when set and valid UTF-8 (even when empty), else /tmp,
  // joined with "corvex-<process id>.conf".
  static std::filesystem::path conf_path();

  // The pkill pattern for the tunnel started with `conf`, anchored at both
  // ends: the whole command line is the program (by name, or by a path
  // ending in its name), then exactly "-c <conf> --realm radius", every
  // character of the path taken literally. A command line that merely
  // holds that text (an editor's, a shell's) is not the tunnel.
  static std::string stop_pattern(const std::filesystem::path& conf);

 private:
  class Remembered;
  std::vector<std::string> tunnel_command(const std::filesystem::path& conf) const;

  const std::string pkexec_;
  mutable std::mutex mutex_;
  // The configuration file of the tunnel that `run` runs right now, from
  // just before its start (a stop during the authentication dialog reaches
  // pkexec itself) until it has exited; guarded by mutex_.
  std::optional<std::filesystem::path> started_;
};

}  // namespace corvex
