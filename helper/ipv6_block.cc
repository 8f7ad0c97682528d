#include "helper/ipv6_block.h"

#include <net/if.h>

#include <mutex>
#include <string>
#include <utility>

#include "helper/log.h"
#include "helper/tunnel_routes.h"
#include "protocol/tunnel_output.h"

namespace corvex::helper {
namespace {

// "table …" first makes the table if it is missing, so that the delete
// that follows never fails; one buffer is one transaction.
constexpr char kRemove[] =
    "table inet corvex\n"
    "delete table inet corvex\n";

// Loopback is the machine talking to itself (its own global addresses
// included). fe80::/10 and ff02::/16 never leave the link; neighbour and
// router discovery (ICMPv6 133 to 137) and DHCPv6 (UDP 546 and 547) keep the
// uplink's IPv6 configured for when the tunnel ends. Everything else of
// IPv6 is dropped; IPv4 is not this table's business.
constexpr char kInstall[] =
    "table inet corvex\n"
    "delete table inet corvex\n"
    "table inet corvex {\n"
    "  chain output {\n"
    "    type filter hook output priority 0; policy accept;\n"
    "    meta nfproto != ipv6 accept\n"
    "    oifname \"lo\" accept\n"
    "    ip6 daddr { fe80::/10, ff02::/16 } accept\n"
    "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit,"
    " nd-neighbor-advert, nd-redirect } accept\n"
    "    udp dport { 546, 547 } accept\n"
    "    drop\n"
    "  }\n"
    "}\n";

constexpr char kList[] = "list table inet corvex\n";

// One context for the process's life, used under a lock: freeing a context
// after a change of the ruleset closes its netlink socket, which waits for
// the kernel to finish tearing down (tens of milliseconds), and that must
// not come between the block and the tunnel's up line, or between the
// tunnel's end and IPv6 going out again.
struct SharedNft {
  std::mutex lock;
  NftContext nft;
};

SharedNft& shared_nft() {
  static SharedNft shared;
  return shared;
}

// Runs one buffer of commands; libnftables' error text on failure.
Status run(const char* commands) {
  SharedNft& shared = shared_nft();
  std::lock_guard guard(shared.lock);
  if (!shared.nft) {
    NftContext nft(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!nft) return Error{"nft_ctx_new failed"};
    // Keep libnftables' output and errors out of the helper's standard
    // streams: the error text goes into the helper's own log line.
    if (nft_ctx_buffer_output(nft.get()) != 0 || nft_ctx_buffer_error(nft.get()) != 0)
      return Error{"nft_ctx_buffer_output failed"};
    shared.nft = std::move(nft);
  }
  nft_ctx* nft = shared.nft.get();
  const int rc = nft_run_cmd_from_buffer(nft, commands);
  // Reading a buffer empties it, so that nothing piles up between runs.
  (void)nft_ctx_get_output_buffer(nft);
  std::string text = nft_ctx_get_error_buffer(nft);
  if (rc == 0) return ok_status();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const auto line_end = text.find('\n');
  if (line_end != std::string::npos) text.resize(line_end);
  return Error{text.empty() ? "nftables failed" : text};
}

std::set<unsigned> link_indexes() {
  std::set<unsigned> indexes;
  const CHandle<struct if_nameindex, if_freenameindex> links(::if_nameindex());
  if (!links) return indexes;
  for (const struct if_nameindex* link = links.get(); link->if_index != 0; ++link) {
    indexes.insert(link->if_index);
  }
  return indexes;
}

}  // namespace

Status install_ipv6_block() { return run(kInstall); }
Status remove_ipv6_block() { return run(kRemove); }
bool ipv6_block_present() { return static_cast<bool>(run(kList)); }

TunnelIpv6Block::TunnelIpv6Block(bool policy_blocks, std::function<void(bool)> on_change)
    : policy_blocks_(policy_blocks),
      links_before_(policy_blocks ? link_indexes() : std::set<unsigned>{}),
      on_change_(std::move(on_change)) {}

bool TunnelIpv6Block::tunnel_carries_all_ipv4() const {
  for (const std::string& link : links_carrying_default_route()) {
    const unsigned index = ::if_nametoindex(link.c_str());
    if (index != 0 && !links_before_.contains(index)) return true;
  }
  return false;
}

TunnelIpv6Block::~TunnelIpv6Block() {
  try {
    end();
  } catch (...) {
    // Only a log line can throw (out of memory); the next start removes it.
  }
}

void TunnelIpv6Block::observe(std::string_view line) {
  if (!policy_blocks_ || !protocol::is_tunnel_up_line(line)) return;
  std::lock_guard guard(lock_);
  if (ended_ || blocked_) return;
  // A split tunnel (only the company's routes) leaves IPv6 alone.
  if (!tunnel_carries_all_ipv4()) return;
  if (const Status status = install_ipv6_block(); !status) {
    // Tried again on a later up line; said once.
    if (!std::exchange(failure_said_, true)) log_line("隧道外的 IPv6 未能阻断: " + status.error());
    return;
  }
  blocked_ = true;
  if (on_change_) on_change_(true);
  log_line("隧道外的 IPv6 已阻断");
}

void TunnelIpv6Block::end() {
  std::lock_guard guard(lock_);
  if (ended_) return;
  ended_ = true;
  if (!blocked_) return;
  blocked_ = false;
  if (on_change_) on_change_(false);
  if (const Status status = remove_ipv6_block(); !status) {
    log_line("隧道外的 IPv6 未能恢复: " + status.error());
    return;
  }
  log_line("隧道外的 IPv6 已恢复");
}

}  // namespace corvex::helper
