// Whether this machine is inside the company's own network, where automatic
// connection makes no tunnel: told by the organisation's beacon
// ([trusted-network] in /etc/corvex), an internal TLS server whose
// certificate is pinned by its SHA-256 digest, the same model as the
// gateway's pins. A network's name (a Wi-Fi name, a DNS suffix) is spoofed
// by anyone; a certificate's private key is not.
//
// The check opens one TLS connection to the beacon, for at most kLimit, and
// compares the digest of the certificate the beacon shows (the leaf, as DER)
// with the listed ones; no chain and no name is checked, nothing is sent.
// A listed digest means inside; anything else (no route, a time-out, a
// refusal, another certificate) means outside.
//
// Never through the tunnel: the kernel's route to the beacon is asked first,
// a route through the tunnel's own interface (ppp…) counts as outside
// without any connection, and the connection is bound to the interface of
// that route (SO_BINDTODEVICE), so that a route that changes meanwhile
// cannot carry it into the tunnel. The flow asks only while it has no
// tunnel of its own; the route check holds for a tunnel it did not start.
//
// Blocking (the resolver, the route query, the connection); any thread.
// No timer: the connect flow asks before each automatic attempt and after
// every change of the network while it waits in the office; between flows
// each change of the network has it asked (follow_network); at no other time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/common/cancel_token.h"
#include "client/shell/shell.h"
#include "client/shell/tray_view.h"
#include "client/tunnel/network_watch.h"
#include "config/organisation_config.h"

namespace corvex {

struct Beacon {
  std::string host;
  std::string port;
  std::vector<std::string> digests;  // 64 lowercase hexadecimal digits each
};

class TrustedNetwork {
 public:
  static constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(2);

  // The organisation's beacon; nullopt when it names no (usable) trusted network.
  static std::optional<Beacon> beacon(const config::TrustedNetwork& configured);

  // Asks the beacon now. `stop` ends a slow name lookup at once (outside).
  static BeaconCheck check(const Beacon& beacon, const CancelToken* stop = nullptr,
                           std::chrono::milliseconds limit = kLimit);

  // What the connect flow asks before an automatic attempt: reads
  // /etc/corvex afresh (its problems said once), asks the beacon when one is
  // named, logs the answer and notes it in the tray's view (`--status
  // --json`, the diagnostics). False without a trusted network.
  static bool inside(const ShellHandle& shell, const CancelToken& stop);
  // The same with the files as the caller read them (and said their
  // problems): an attempt reads them once for all its steps.
  static bool inside(const ShellHandle& shell, const config::OrganisationConfig& organisation,
                     const CancelToken& stop);

  // Between flows, on the UI thread at set-up: after every change of the
  // network the beacon is asked again on a worker, one question at a time
  // (changes meanwhile make one more), so that `--status --json` tells
  // where the machine is now. A running flow asks by itself. Followed for
  // as long as the caller keeps the subscription.
  static NetworkWatch::Subscription follow_network(const ShellHandle& shell, NetworkWatch& network);
};

}  // namespace corvex
