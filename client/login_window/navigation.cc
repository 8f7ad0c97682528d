#include "client/login_window/navigation.h"

#include <arpa/inet.h>
#include <glib.h>

#include <memory>
#include <string>

#include "config/glib_handles.h"

namespace corvex::login_window {
namespace {

GUriPtr parse(std::string_view url) {
  return GUriPtr(g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr));
}

std::string lower(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

// An address literal of the loopback interface: 127.0.0.0/8 or ::1. A
// name, even "localhost", is not: where it leads is up to the resolver.
bool is_loopback_literal(const char* host) {
  if (host == nullptr) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, host, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool navigation_allowed(std::string_view url) {
  const GUriPtr uri = parse(url);
  if (!uri) return false;
  const std::string scheme = lower(g_uri_get_scheme(uri.get()));
  const char* host = g_uri_get_host(uri.get());
  if (scheme == "https") return host != nullptr && *host != '\0';
  if (scheme == "http") return is_loopback_literal(host);
  return scheme == "about" || scheme == "data" || scheme == "blob";
}

Address address_of(std::string_view url) {
  const GUriPtr uri = parse(url);
  if (!uri) return {};
  const std::string scheme = lower(g_uri_get_scheme(uri.get()));
  const char* host = g_uri_get_host(uri.get());
  Address address;
  if (host == nullptr || *host == '\0') {
    address.host = scheme + ":";
    return address;
  }
  // An IPv6 literal is written in brackets, as in the URL.
  address.host =
      std::string(host).find(':') != std::string::npos ? "[" + std::string(host) + "]" : host;
  if (const int port = g_uri_get_port(uri.get()); port != -1)
    address.host += ":" + std::to_string(port);
  address.secure = scheme == "https";
  return address;
}

}  // namespace corvex::login_window
