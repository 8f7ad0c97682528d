/*
 * Keeps the tray's current status, look, network state and connection facts in step, and renders
 * them as JSON or plain text. The setters store their value and end in changed(), which tells the
 * one observer and then the watchers. show() decides how long connection facts live: they are
 * collected from "connecting" on, carried into the connected states and dropped by any other
 * state. Since details() answers null until the row counts as connected, status_json() and
 * status_text() don't reveal facts gathered earlier.
 */
#include "client/shell/tray_view.h"

#include <cstdio>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "client/shell/tray_entries.h"

namespace corvex {

// Text and row both come from the table's first row, so row_ points at a valid row before any
// show().
TrayView::TrayView()
    : status_(TrayStates::text(TrayStates::rows().front())),
      row_(&TrayStates::rows().front()),
      update_label_(TrayEntries::row(TrayEntry::kUpdate).label) {}

// Sets neither icon_ nor actions_, even for rows with a look of their own; those change through
// set_icon() and set_actions().
void TrayView::show(TrayStatus status, std::string_view value, std::string_view gateway,
                    std::chrono::system_clock::time_point now) {
  const TrayStateRow& row = TrayStates::row(status);
  // Read before row_ is replaced below, since it describes the state being left.
  const bool was_up = row_->connected;
  const bool up = row.connected;
  const bool connecting = status == TrayStatus::kConnecting;
  // An empty argument keeps the last name. gateway_ lives outside details_, so it survives the
  // reset below and can still fill in a tunnel that comes up later.
  if (!gateway.empty()) gateway_ = gateway;
  if (up || connecting) {
    // Only the two states with a user name have a placeholder that holds one.
    details_.user = row.has_placeholder ? std::string(value) : std::string();
    // The gateway the attempt was started with.
    if (connecting || details_.gateway.empty()) details_.gateway = gateway_;
  } else {
    // The tunnel's facts belong to the attempt that printed them.
    details_ = ConnectionDetails{};
    addresses_noted_ = false;
  }
  // Coming straight from a connected state skips the reset above, so the old tunnel's facts are
  // cleared here; otherwise they would show under the new one.
  if (connecting) {
    addresses_noted_ = false;
    details_.addresses = {};
    details_.interface_name.clear();
    details_.dns_via = DnsVia::kUnknown;
    details_.ipv6_blocked = false;
  }
  // Only the step from down to up sets the time. Going from kConnected to kTunnelMayBeStale keeps
  // the original start, because both rows count as connected.
  if (up && !was_up) details_.since = now;
  if (!up) details_.since.reset();
  status_ = TrayStates::text(row, value);
  row_ = &row;
  changed();
}

void TrayView::set_actions(TrayActions actions) {
  actions_ = actions;
  changed();
}

void TrayView::set_icon(TrayIconKind icon) {
  icon_ = icon;
  changed();
}

void TrayView::set_update_label(std::string text) {
  update_label_ = std::move(text);
  changed();
}

void TrayView::set_update_policy(std::string key) {
  update_policy_ = std::move(key);
  changed();
}

void TrayView::note_update_available(std::string version) {
  update_available_ = std::move(version);
  changed();
}

void TrayView::note_beacon(BeaconCheck check) {
  beacon_ = std::move(check);
  changed();
}

// Later calls return before changed(), so they wake no watcher. The next show() of "connecting",
// or of a state that is neither that nor connected, accepts addresses again.
void TrayView::note_addresses(protocol::TunnelAddresses addresses) {
  // The first of an attempt, as the helper takes it: a gateway that passes
  // the pin can print further such lines inside its DNS suffix.
  if (std::exchange(addresses_noted_, true)) return;
  details_.addresses = std::move(addresses);
  changed();
}

void TrayView::note_dns_via(DnsVia via) {
  details_.dns_via = via;
  changed();
}

void TrayView::note_ipv6_blocked(bool blocked) {
  details_.ipv6_blocked = blocked;
  changed();
}

void TrayView::note_interface(std::string name) {
  if (!details_.interface_name.empty()) return;  // likewise the first
  details_.interface_name = std::move(name);
  changed();
}

void TrayView::note_network(NetworkState state) {
  network_ = state;
  changed();
}

// No usable network wins over a portal report. In the captive portal state a good report leaves
// network_ as it was, though observers are still told; note_network() can set it regardless.
void TrayView::note_network_change(bool usable, bool portal) {
  if (!usable) {
    network_ = NetworkState::kOffline;
  } else if (portal) {
    network_ = NetworkState::kPortal;
  } else if (row_->id != TrayStatus::kCaptivePortal) {
    network_ = NetworkState::kOk;
  }
  changed();
}

std::string_view network_state_key(NetworkState state) {
  switch (state) {
    case NetworkState::kPortal:
      return "portal";
    case NetworkState::kOffline:
      return "offline";
    case NetworkState::kOk:
      break;
  }
  return "ok";
}

// An equal failure is dropped without notice, so watchers aren't asked again for it.
void TrayView::set_failure(std::optional<ConnectFailure> failure) {
  if (failure_ == failure) return;
  failure_ = std::move(failure);
  changed();
}

// The empty result for kUnknown becomes null in status_json().
std::string_view dns_via_key(DnsVia via) {
  switch (via) {
    case DnsVia::kResolved:
      return "systemd-resolved";
    case DnsVia::kTunnelProgram:
      return "openfortivpn";
    case DnsVia::kUnknown:
      break;
  }
  return {};
}

std::string_view dns_via_text(DnsVia via) {
  switch (via) {
    case DnsVia::kResolved:
      return "经 systemd-resolved";
    case DnsVia::kTunnelProgram:
      return "由 openfortivpn 设置";
    case DnsVia::kUnknown:
      break;
  }
  return {};
}

void TrayView::changed() {
  if (on_change_) on_change_();
  // A watcher may add another while it runs: the list is taken first.
  auto watchers = std::exchange(watchers_, {});
  // Each watcher is asked once, and those answering true are removed. A setter called from inside
  // one comes back here with the taken watchers absent from watchers_, so they aren't entered
  // twice.
  std::erase_if(watchers, [](const std::function<bool()>& until) { return until(); });
  // Watchers added during the round go behind the survivors and are first asked at the next
  // change.
  watchers.insert(watchers.end(), std::make_move_iterator(watchers_.begin()),
                  std::make_move_iterator(watchers_.end()));
  watchers_ = std::move(watchers);
}

std::string iso8601(std::chrono::system_clock::time_point moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

std::string local_time_text(std::chrono::system_clock::time_point moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm local{};
  // Falls back to UTC when the local conversion fails, so the caller still gets a time.
  if (localtime_r(&seconds, &local) == nullptr) return iso8601(moment);
  char text[48];
  const auto length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string(text, length);
}

// For 3723 seconds: 3723 / 3600 = 1, 62 % 60 = 2 and 3723 % 60 = 3, giving "1:02:03". Hours aren't
// wrapped into days, and a clock set back behind `since` gives "0:00:00".
std::string elapsed_text(std::chrono::system_clock::time_point since,
                         std::chrono::system_clock::time_point now) {
  const auto total =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  return text;
}

std::string status_json(const TrayView& view, bool automatic) {
  using nlohmann::json;
  const ConnectionDetails* details = view.details();
  // Turns "not known yet" into null, so scripts needn't tell an empty string from a missing fact.
  const auto text_or_null = [](const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
  };
  // These keys are present in every state. Without a tunnel the details are null, except
  // ipv6_blocked, which is false; with one, an empty server or domain list prints as [].
  json object = {
      {"status", view.status()},
      {"state", std::string(view.state())},
      {"gateway", details ? text_or_null(details->gateway) : json(nullptr)},
      {"user", details ? text_or_null(details->user) : json(nullptr)},
      {"address", details ? text_or_null(details->addresses.address) : json(nullptr)},
      {"dns", details ? json(details->addresses.servers) : json(nullptr)},
      {"search_domains", details ? json(details->addresses.domains) : json(nullptr)},
      {"dns_via",
       details ? text_or_null(std::string(dns_via_key(details->dns_via))) : json(nullptr)},
      {"interface", details ? text_or_null(details->interface_name) : json(nullptr)},
      {"ipv6_blocked", details && details->ipv6_blocked},
      {"since", details && details->since ? json(iso8601(*details->since)) : json(nullptr)},
      {"last_error", view.failure() ? json(view.failure()->detail) : json(nullptr)},
      {"automatic", automatic},
      {"network", std::string(network_state_key(view.network()))},
      {"trusted_network", view.beacon() && view.beacon()->inside},
      {"actions",
       {{"connect", view.actions().connect},
        {"disconnect", view.actions().disconnect},
        {"reconnect", view.actions().reconnect}}},
  };
  object["updates"] = view.update_policy();
  // Only under notify does the tray know of a release it leaves to IT.
  if (view.update_policy() == "notify") {
    object["update_available"] =
        view.update_available() ? json(*view.update_available()) : json(nullptr);
  }
  // Texts from outside (a user name, a domain) may not be valid UTF-8.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The separator goes in only once text has content: "a" and "b" give "a, b", and an empty list
// gives "", which status_text() then leaves out.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

std::string status_text(const TrayView& view) {
  std::string text = view.status() + "\n";
  // Comes before the details check because a failure is usually kept while no tunnel is up.
  if (view.failure()) text += "原因: " + view.failure()->detail + "\n";
  const ConnectionDetails* details = view.details();
  if (!details) return text;
  // Skips empty values, so facts not yet known, such as an unknown DNS way, leave no bare label.
  const auto line = [&text](std::string_view label, const std::string& value) {
    if (!value.empty()) text.append(label).append(value).push_back('\n');
  };
  line("用户: ", details->user);
  line("网关: ", details->gateway);
  line("地址: ", details->addresses.address);
  line("DNS: ", joined(details->addresses.servers));
  line("搜索域: ", joined(details->addresses.domains));
  line("DNS 设置: ", std::string(dns_via_text(details->dns_via)));
  if (details->ipv6_blocked) line("隧道外的 IPv6: ", "已阻断");
  if (details->since) line("连接时间: ", local_time_text(*details->since));
  return text;
}

}  // namespace corvex
