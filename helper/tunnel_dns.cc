#include "helper/tunnel_dns.h"

#include <net/if.h>

#include "helper/log.h"
#include "helper/tunnel_routes.h"

namespace corvex::helper {
namespace {

// A value from the gateway in a log line: printable ASCII only, and not
// much of it, so that no line of the helper's log can be forged or flooded.
std::string loggable(std::string_view value) {
  constexpr std::size_t kMost = 80;
  std::string out;
  for (const char c : value.substr(0, kMost)) out.push_back(c > 0x20 && c < 0x7F ? c : '?');
  if (value.size() > kMost) out += "…";
  return out;
}

std::string joined(const std::string& interface, const protocol::TunnelAddresses& addresses) {
  std::string text = interface;
  for (const auto& server : addresses.servers) text += " " + server;
  for (const auto& domain : addresses.domains) text += " " + domain;
  return text;
}

}  // namespace

TunnelDns::TunnelDns() : resolved_(ResolvedClient::connect_if_serving()) {}

TunnelDns::~TunnelDns() {
  try {
    end();
  } catch (...) {
    // Only a log line can throw (out of memory); the link is left to resolved.
  }
}

protocol::TunnelDns TunnelDns::setter() const {
  return resolved_ ? protocol::TunnelDns::kByHelper : protocol::TunnelDns::kByTunnelProgram;
}

void TunnelDns::observe(std::string_view line) {
  std::lock_guard guard(lock_);
  if (ended_) return;
  if (line.find("Tunnel is up") != std::string_view::npos) {
    if (resolved_) {
      hand_over();
    } else {
      log_line("DNS 由 openfortivpn 自行设置");
    }
    return;
  }
  if (!resolved_) return;
  if (const auto addresses = protocol::parse_tunnel_addresses(line)) {
    take_addresses(*addresses);
  } else if (auto interface = protocol::parse_interface_up(line)) {
    interface_ = std::move(*interface);
  }
}

void TunnelDns::take_addresses(const protocol::TunnelAddresses& addresses) {
  if (addresses.malformed) {
    log_line("忽略不合格的地址行(可能被截断),DNS 不交给 systemd-resolved");
    addresses_.reset();
    return;
  }
  for (const auto& value : addresses.refused)
    log_line("忽略网关给的不合格 DNS 值: " + loggable(value));
  if (addresses.suffix_cut)
    log_line("忽略网关给的 DNS 后缀: 已达 openfortivpn 的长度上限,可能被截断");
  addresses_ = addresses;
}

void TunnelDns::hand_over() {
  if (!addresses_ || interface_.empty()) {
    log_line("DNS 未交给 systemd-resolved: openfortivpn 没有说出地址或接口");
    return;
  }
  if (addresses_->servers.empty()) {
    log_line("DNS 未交给 systemd-resolved: 网关没有给 DNS 服务器 (" + interface_ + ")");
    return;
  }
  const int index = static_cast<int>(::if_nametoindex(interface_.c_str()));
  if (index == 0) {
    log_line("DNS 未交给 systemd-resolved: 找不到接口 " + interface_);
    return;
  }
  const auto failed = [&](const char* method, const Status& status) {
    if (status) return false;
    log_line(std::string("DNS 未交给 systemd-resolved: ") + method + ": " + status.error());
    return true;
  };
  // From here on the link may hold some of the settings; end() reverts them.
  handed_to_ = index;
  if (failed("SetLinkDNS", resolved_->set_link_dns(index, addresses_->servers))) return;
  if (!addresses_->domains.empty() &&
      failed("SetLinkDomains", resolved_->set_link_domains(index, addresses_->domains))) {
    return;
  }
  // Only the company's names go to its servers, unless all of the
  // machine's traffic goes through the tunnel anyway.
  if (!tunnel_carries_default_route(interface_) &&
      failed("SetLinkDefaultRoute", resolved_->set_link_default_route(index, false))) {
    return;
  }
  log_line("DNS 经 systemd-resolved: " + joined(interface_, *addresses_));
}

void TunnelDns::end() {
  std::lock_guard guard(lock_);
  if (ended_) return;
  ended_ = true;
  // The same index under the same name: still the tunnel's link, not one
  // that came after it.
  char name[IF_NAMESIZE] = {};
  if (handed_to_ != 0 && ::if_indextoname(static_cast<unsigned>(handed_to_), name) != nullptr &&
      interface_ == name) {
    if (const Status status = resolved_->revert_link(handed_to_); !status) {
      log_line("systemd-resolved 未能撤销 " + interface_ + " 的 DNS: " + status.error());
    }
  }
  resolved_.reset();  // off the bus until the next tunnel
}

}  // namespace corvex::helper
