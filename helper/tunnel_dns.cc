#include "helper/tunnel_dns.h"

#include <net/if.h>

#include <utility>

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

std::string joined(const std::string& link, const protocol::TunnelAddresses& addresses) {
  std::string text = link;
  for (const auto& server : addresses.servers) text += " " + server;
  for (const auto& domain : addresses.domains) text += " " + domain;
  return text;
}

bool link_exists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

}  // namespace

std::string tunnel_link_name(std::uint64_t serial) {
  return "ppp-corvex" + std::to_string(serial % 100000);
}

TunnelDns::TunnelDns(std::string link)
    : link_(std::move(link)),
      link_was_there_(link_exists(link_)),
      resolved_(ResolvedClient::connect_if_serving()) {}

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
  if (ended_ || settled_) return;
  if (protocol::is_tunnel_up_line(line)) {
    if (resolved_) {
      hand_over();
    } else {
      log_line("DNS 由 openfortivpn 自行设置");
      settled_ = true;
    }
    return;
  }
  // Later "Got addresses" lines can only be the gateway's own text.
  if (!resolved_ || addresses_seen_) return;
  if (const auto addresses = protocol::parse_tunnel_addresses(line)) {
    addresses_seen_ = true;
    take_addresses(*addresses);
  }
}

void TunnelDns::take_addresses(const protocol::TunnelAddresses& addresses) {
  if (addresses.malformed) {
    log_line("忽略不合格的地址行(可能被截断),DNS 不交给 systemd-resolved");
    return;
  }
  for (const auto& value : addresses.refused)
    log_line("忽略网关给的不合格 DNS 值: " + loggable(value));
  if (addresses.suffix_cut)
    log_line("忽略网关给的 DNS 后缀: 已达 openfortivpn 的长度上限,可能被截断");
  addresses_ = addresses;
}

void TunnelDns::hand_over() {
  if (!addresses_) {
    log_line("DNS 未交给 systemd-resolved: openfortivpn 没有说出地址");
    settled_ = true;
    return;
  }
  if (addresses_->servers.empty()) {
    log_line("DNS 未交给 systemd-resolved: 网关没有给 DNS 服务器 (" + link_ + ")");
    settled_ = true;
    return;
  }
  if (link_was_there_) {
    log_line("DNS 未交给 systemd-resolved: 接口 " + link_ + " 在隧道程序启动前已存在");
    settled_ = true;
    return;
  }
  // Not there yet: the line came before pppd made the link, so it was not
  // openfortivpn's own. The genuine one comes once the link is up.
  const int index = static_cast<int>(::if_nametoindex(link_.c_str()));
  if (index == 0) {
    log_line("DNS 暂未交给 systemd-resolved: 找不到接口 " + link_);
    return;
  }
  settled_ = true;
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
  if (!tunnel_carries_default_route(link_) &&
      failed("SetLinkDefaultRoute", resolved_->set_link_default_route(index, false))) {
    return;
  }
  log_line("DNS 经 systemd-resolved: " + joined(link_, *addresses_));
}

void TunnelDns::end() {
  std::lock_guard guard(lock_);
  if (ended_) return;
  ended_ = true;
  // The same index under the same name: still the tunnel's link, not one
  // that came after it.
  char name[IF_NAMESIZE] = {};
  if (handed_to_ != 0 && ::if_indextoname(static_cast<unsigned>(handed_to_), name) != nullptr &&
      link_ == name) {
    if (const Status status = resolved_->revert_link(handed_to_); !status) {
      log_line("systemd-resolved 未能撤销 " + link_ + " 的 DNS: " + status.error());
    }
  }
  resolved_.reset();  // off the bus until the next tunnel
}

}  // namespace corvex::helper
