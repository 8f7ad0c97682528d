// One tunnel's life as the connect flow follows it, from the start request
// to the end of its output.
//
// It reads the tunnel program's lines: the line that says the tunnel is up
// marks the tray connected, and the program's refusal of a gateway whose
// certificate is not the pinned one is logged with the digest it was
// offered. Once the tunnel is up it watches the way its connection leaves
// the machine (GatewayRoute): when a change of the network has cut it, it
// says so in the log and has the tunnel stopped, once, so that the flow can
// start it again at once.
//
// Lines may come from two threads at once (the direct tunnel's watchers);
// the network's changes come on the UI thread. The flow owns the session
// and drops it after the tunnel has ended; what runs later finds it gone.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "client/shell/shell.h"
#include "client/tunnel/gateway_route.h"
#include "client/tunnel/network_watch.h"
#include "client/tunnel/pin_mismatch.h"
#include "protocol/tunnel_output.h"

namespace corvex {

class TunnelSession {
 public:
  // What the session has others do; either may be empty.
  struct Callbacks {
    // Once, on the thread of the first line that says the tunnel is up,
    // after the tray has been told.
    std::function<void()> on_first_up;
    // The network moved under the tunnel: stop it as a stop nobody asked
    // for stops it (Connection::stop_tunnel_unasked). Once, on a
    // detached thread of its own.
    std::function<void()> stop_unasked;
  };

  // `gateway`: the gateway's address, when known; `network`: the network
  // watch, when the process has one. Without either nothing is watched.
  // Every line that says the tunnel is up shows the tray connected as
  // `username`.
  TunnelSession(ShellHandle shell, std::string username, std::optional<in_addr> gateway,
                std::shared_ptr<NetworkWatch> network, Callbacks callbacks = {});
  ~TunnelSession();
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  void on_line(std::string_view line);

  // Whether the tunnel said it was up, at least once.
  bool came_up() const;
  // The digest the gateway offered in place of the pinned one, if it did.
  std::optional<std::string> refused_certificate() const;
  // The tunnel program's first error line and what it says, if one came
  // before the tunnel was up.
  struct FirstError {
    protocol::TunnelError kind;
    std::string line;
  };
  std::optional<FirstError> first_error() const;
  // Whether the session was stopped because the network moved under it.
  bool network_moved() const;

  // The tunnel must not run (a stop was asked for, or the machine is going
  // to sleep): the connection to the helper, once it is open, is shut for
  // writing, which the helper takes as the client letting go and stops the
  // tunnel; the helper then closes it, and the session ends. Any thread.
  void halt();
  // The helper connection has been opened (`socket` is a duplicate the
  // session keeps until it goes). False when the session was halted
  // already: the caller sends nothing.
  bool attach_socket(UniqueFd socket);
  bool halted() const;
  // The tunnel was left running although it should have stopped (it could
  // not be stopped without a dialog). True the first time only.
  bool mark_left_running();

  struct Shared;  // what the network's listener shares with the session

 private:
  void watch_route();

  ShellHandle shell_;
  std::string username_;
  std::optional<in_addr> gateway_;
  std::shared_ptr<NetworkWatch> network_;
  std::function<void()> on_first_up_;
  std::shared_ptr<Shared> shared_;
  mutable std::mutex mutex_;  // guards the seven below
  PinMismatchScanner scanner_;
  bool came_up_ = false;
  std::optional<std::string> refused_certificate_;
  std::optional<FirstError> first_error_;
  NetworkWatch::Subscription subscription_;
  bool halted_ = false;
  UniqueFd socket_;
  bool via_helper_ = false;  // the helper runs the tunnel (it attached its connection)
  std::atomic<bool> left_running_{false};
};

}  // namespace corvex
