// What the tray shows right now, kept for the faces that show it again: the
// status window and `corvex --status`. The posting operations write it along
// with the menu, handing on the state as the flow names it (never its text
// to be read back); the tunnel program's lines add the connection's details.
//
// UI thread only, like the menu it mirrors.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/shell/tray_state.h"
#include "client/shell/tray_states.h"
#include "protocol/tunnel_output.h"

namespace corvex {

// Which way the tunnel's DNS was set: handed by the helper to
// systemd-resolved, or written by openfortivpn itself (the direct tunnel
// always). Unknown until the tunnel came up, and for a tunnel found running.
enum class DnsVia { kUnknown, kResolved, kTunnelProgram };

// The words for it in `corvex --status --json` ("systemd-resolved",
// "openfortivpn"), and for people ("经 systemd-resolved", "由 openfortivpn
// 设置"); empty for kUnknown.
std::string_view dns_via_key(DnsVia via);
std::string_view dns_via_text(DnsVia via);

// What is known of the network, for `--status --json` ("ok", "portal",
// "offline"): the connect flow's looks, and between them the network
// monitor's reports.
enum class NetworkState { kOk, kPortal, kOffline };
std::string_view network_state_key(NetworkState state);

// The running connection, as far as it is known.
struct ConnectionDetails {
  std::string user;                     // empty when the status line names none
  std::string gateway;                  // host:port
  protocol::TunnelAddresses addresses;  // from the tunnel program; address empty until it said
  std::string interface_name;           // likewise
  DnsVia dns_via = DnsVia::kUnknown;
  // The helper keeps IPv6 from leaving beside the tunnel (a tunnel that
  // carries all IPv4); false until it said so, and for the direct tunnel.
  bool ipv6_blocked = false;
  std::optional<std::chrono::system_clock::time_point> since;  // when the tunnel came up
};

// The last answer of the company network's beacon (TrustedNetwork).
struct BeaconCheck {
  bool inside = false;
  // For people: what was seen, e.g. "证书摘要在列" or "无回答: …".
  std::string result;
  std::chrono::system_clock::time_point at;
};

class TrayView {
 public:
  TrayView();

  const std::string& status() const { return status_; }
  // The table's row for the status line; never null.
  const TrayStateRow* row() const { return row_; }
  std::string_view state() const { return row_->state; }
  TrayActions actions() const { return actions_; }
  TrayIconKind icon() const { return icon_; }
  const std::string& update_label() const { return update_label_; }
  // The organisation's updates policy as `--status --json` names it
  // ("self", "notify" or "managed"; self until told), and under notify the
  // newer release the periodic check found, if any.
  const std::string& update_policy() const { return update_policy_; }
  const std::optional<std::string>& update_available() const { return update_available_; }
  NetworkState network() const { return network_; }
  // The beacon's last answer; nullopt before the first or without a trusted network.
  const std::optional<BeaconCheck>& beacon() const { return beacon_; }
  // The last attempt's failure, until the next attempt starts or the user
  // disconnects.
  const std::optional<ConnectFailure>& failure() const { return failure_; }
  // Null while no tunnel is up.
  const ConnectionDetails* details() const { return row_->connected ? &details_ : nullptr; }

  // A state of the table with `value` in its placeholder (the VPN user
  // name of "connecting" and "connected"). `gateway` is the one the attempt
  // uses, where the flow names it; a tunnel that comes up keeps the last one
  // named.
  void show(TrayStatus status, std::string_view value = {}, std::string_view gateway = {},
            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  void set_actions(TrayActions actions);
  void set_icon(TrayIconKind icon);
  void set_update_label(std::string text);
  void set_update_policy(std::string key);
  void note_update_available(std::string version);
  void note_beacon(BeaconCheck check);
  void note_addresses(protocol::TunnelAddresses addresses);
  void note_dns_via(DnsVia via);
  void note_ipv6_blocked(bool blocked);
  void note_interface(std::string name);
  void note_network(NetworkState state);
  // A change the network monitor reported, between the flow's own looks:
  // whether a usable network exists and whether GIO's connectivity says
  // portal. While the flow waits behind a portal only its probe tells when
  // it has gone.
  void note_network_change(bool usable, bool portal);
  void set_failure(std::optional<ConnectFailure> failure);

  // Called after every change; one observer (the status window).
  void observe(std::function<void()> on_change) { on_change_ = std::move(on_change); }
  // Called after every change as well, until it answers true; any number
  // (a later start waiting for an outcome).
  void watch(std::function<bool()> until) { watchers_.push_back(std::move(until)); }

 private:
  void changed();

  std::string status_;
  const TrayStateRow* row_;
  std::string gateway_;  // the last one the flow named
  TrayActions actions_;
  TrayIconKind icon_ = TrayIconKind::kDisconnected;
  std::string update_label_;
  std::string update_policy_ = "self";
  std::optional<std::string> update_available_;
  NetworkState network_ = NetworkState::kOk;
  std::optional<BeaconCheck> beacon_;
  std::optional<ConnectFailure> failure_;
  ConnectionDetails details_;
  bool addresses_noted_ = false;  // the attempt's "Got addresses" was taken
  std::function<void()> on_change_;
  std::vector<std::function<bool()>> watchers_;
};

// The view as `corvex --status --json` prints it: one JSON object.
std::string status_json(const TrayView& view, bool automatic);
// The view as `corvex --status` prints it: the status line first, then the
// last failure's full text when one is kept, then the connection's details,
// one a line.
std::string status_text(const TrayView& view);
// A moment as ISO 8601 in UTC, e.g. "2026-12-14T20:30:05Z".
std::string iso8601(std::chrono::system_clock::time_point moment);
// A moment in the machine's local time with its offset from UTC, for
// people: "2026-12-15 04:30:05 +0800".
std::string local_time_text(std::chrono::system_clock::time_point moment);
// How long since `since`, e.g. "1:02:03".
std::string elapsed_text(std::chrono::system_clock::time_point since,
                         std::chrono::system_clock::time_point now);

}  // namespace corvex
