#include "client/tunnel/trusted_network.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <glib.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string_view>
#include <utility>

#include "client/common/curl_library.h"
#include "client/common/detached.h"
#include "client/common/log.h"
#include "client/shell/tray.h"
#include "client/tunnel/gateway_route.h"

namespace corvex {
namespace {

BeaconCheck outside(std::string result) {
  return {false, std::move(result), std::chrono::system_clock::now()};
}

// The SHA-256 of the DER certificate in `pem`, as openfortivpn writes its
// pins: 64 lowercase hexadecimal digits; empty when `pem` holds none.
std::string pem_digest(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const auto begin = pem.find(kBegin);
  const auto end = pem.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return {};
  std::string base64;
  for (const char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') base64.push_back(c);
  }
  if (base64.empty()) return {};
  gsize size = 0;
  const std::unique_ptr<guchar, decltype(&g_free)> der(g_base64_decode(base64.c_str(), &size),
                                                       &g_free);
  if (!der || size == 0) return {};
  const std::unique_ptr<gchar, decltype(&g_free)> digest(
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, der.get(), size), &g_free);
  return digest ? std::string(digest.get()) : std::string();
}

// The certificate the beacon showed first (its own), from libcurl's
// certificate information: the OpenSSL back end gives each certificate as
// "Cert:" and its PEM text.
std::string leaf_digest(CURL* handle) {
  curl_certinfo* info = nullptr;
  if (http::curl().easy_getinfo(handle, CURLINFO_CERTINFO, &info) != CURLE_OK || !info ||
      info->num_of_certs < 1) {
    return {};
  }
  for (const curl_slist* field = info->certinfo[0]; field; field = field->next) {
    const std::string_view text = field->data ? field->data : "";
    if (text.starts_with("Cert:")) return pem_digest(text.substr(5));
  }
  return {};
}

// Options in order, the first one libcurl refuses remembered, so that a
// refused option (a binding this libcurl cannot make) fails the check
// rather than weaken it.
class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}
  template <class T>
  Options& set(CURLoption option, T value) {
    if (failed_ == CURLE_OK) failed_ = http::curl().easy_setopt(handle_, option, value);
    return *this;
  }
  CURLcode result() const { return failed_; }

 private:
  CURL* handle_;
  CURLcode failed_ = CURLE_OK;
};

std::string address_text(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &address, text, sizeof text) ? text : "";
}

}  // namespace

std::optional<Beacon> TrustedNetwork::beacon(const config::TrustedNetwork& configured) {
  if (!configured.usable()) return std::nullopt;
  auto [host, port] = config::split_gateway(*configured.beacon);
  return Beacon{std::move(host), std::move(port), *configured.beacon_certs};
}

BeaconCheck TrustedNetwork::check(const Beacon& beacon, const CancelToken* stop,
                                  std::chrono::milliseconds limit) {
  const std::optional<in_addr> address = resolve_gateway(beacon.host, stop);
  if (!address) return outside("无法解析 " + beacon.host);
  const Result<GatewayRoute> route = GatewayRoute::query(*address);
  if (!route) return outside("无法查询路由: " + route.error());
  if (route->interface == 0) return outside("无路由");
  char name[IF_NAMESIZE] = {};
  if (!::if_indextoname(static_cast<unsigned>(route->interface), name)) {
    return outside("无路由");
  }
  // The tunnel's interface would carry the question into the company from
  // anywhere: no answer through it counts.
  if (std::string_view(name).starts_with("ppp")) return outside("路由经隧道 " + std::string(name));

  if (const Status loaded = http::load_curl(); !loaded) return outside(loaded.error());
  const http::EasyHandle handle(http::curl().easy_init());
  if (!handle) return outside(std::string(http::kSetUpFailed) + "curl_easy_init");
  // The name is looked up once, above: the connection goes to the address
  // whose route was judged, with the name still in the TLS greeting (SNI)
  // for a beacon that serves several.
  const std::string url = "https://" + beacon.host + ":" + beacon.port + "/";
  http::HeaderList pinned(http::curl().slist_append(
      nullptr, (beacon.host + ":" + beacon.port + ":" + address_text(*address)).c_str()));
  if (!pinned) return outside(std::string(http::kSetUpFailed) + "curl_slist_append");
  const std::string device = "if!" + std::string(name);
  std::array<char, CURL_ERROR_SIZE> error{};
  Options options(handle.get());
  options.set(CURLOPT_ERRORBUFFER, error.data())
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "https")
      .set(CURLOPT_RESOLVE, pinned.get())
      .set(CURLOPT_INTERFACE, device.c_str())
      .set(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4))
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()))
      .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()))
      // The handshake alone: nothing is asked of the beacon.
      .set(CURLOPT_CONNECT_ONLY, 1L)
      // The pin is the whole trust: the beacon's certificate is its own,
      // signed by nobody the program knows.
      .set(CURLOPT_SSL_VERIFYPEER, 0L)
      .set(CURLOPT_SSL_VERIFYHOST, 0L)
      .set(CURLOPT_CERTINFO, 1L)
      .set(CURLOPT_PROXY, "");
  if (options.result() != CURLE_OK) {
    return outside(std::string(http::kSetUpFailed) + http::curl().easy_strerror(options.result()));
  }
  const CURLcode code = http::curl().easy_perform(handle.get());
  if (code != CURLE_OK) {
    return outside("无回答: " +
                   std::string(error[0] ? error.data() : http::curl().easy_strerror(code)));
  }
  const std::string digest = leaf_digest(handle.get());
  if (digest.empty()) return outside("未得到证书");
  if (std::find(beacon.digests.begin(), beacon.digests.end(), digest) == beacon.digests.end()) {
    return outside("证书不在列: " + digest);
  }
  return {true, "证书摘要在列", std::chrono::system_clock::now()};
}

bool TrustedNetwork::inside(const ShellHandle& shell, const CancelToken& stop) {
  const config::OrganisationConfig organisation = config::read_organisation_config();
  for (const auto& problem : config::problem_memory().fresh(organisation.problems))
    log_error(problem);
  return inside(shell, organisation, stop);
}

bool TrustedNetwork::inside(const ShellHandle& shell,
                            const config::OrganisationConfig& organisation,
                            const CancelToken& stop) {
  const std::optional<Beacon> named = beacon(organisation.trusted_network);
  if (!named) {
    // A trusted network the files no longer name is none.
    TrayController::note_beacon(
        shell, BeaconCheck{false, "未设公司网络信标", std::chrono::system_clock::now()});
    return false;
  }
  BeaconCheck answer = check(*named, &stop);
  log_info("公司网络信标 " + named->host + ":" + named->port + ": " + answer.result +
           (answer.inside ? " → 公司网络内" : " → 不在公司网络内"));
  const bool in = answer.inside;
  TrayController::note_beacon(shell, std::move(answer));
  return in;
}

namespace {

// The question between flows: `again` says a change came after the last
// look; `asking` that a worker is on it.
struct IdleBeacon {
  std::atomic<bool> again{false};
  std::atomic<bool> asking{false};
};

void ask_while_changed(const ShellHandle& shell, const std::shared_ptr<IdleBeacon>& idle) {
  const auto token = CancelToken::create();
  if (!token) return;
  do {
    while (idle->again.exchange(false)) {
      const auto state = shell.tray_state();
      if (!state || state->flags->flow_active()) break;
      (void)TrustedNetwork::inside(shell, *token);
    }
    idle->asking.store(false);
    // A change that came just before the worker let go is not lost.
  } while (idle->again.load() && !idle->asking.exchange(true));
}

}  // namespace

NetworkWatch::Subscription TrustedNetwork::follow_network(const ShellHandle& shell,
                                                          NetworkWatch& network) {
  // Shared by the listener and the worker it starts, which may outlive it.
  auto idle = std::make_shared<IdleBeacon>();
  return network.listen([shell, idle](bool) {
    const auto state = shell.tray_state();
    if (!state || state->flags->flow_active()) return;
    idle->again.store(true);
    if (idle->asking.exchange(true)) return;
    start_detached([shell, idle] { ask_while_changed(shell, idle); }, "公司网络信标探测失败: ");
  });
}

}  // namespace corvex
