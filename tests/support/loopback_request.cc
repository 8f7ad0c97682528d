/*
 * Takes the redirect URI out of an authorization URL, connects to its port over a plain socket and
 * sends a hand-written GET with the given query. It returns void because gtest's ASSERT macros
 * leave the function with a bare return.
 */
#include "tests/support/loopback_request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "base/io.h"
#include "base/unique_fd.h"
#include "client/common/url_encoding.h"
#include "client/signin/loopback.h"
#include "tests/support/oidc_sign_in.h"

namespace corvex::test {

void redirect_to_loopback(const std::string& authorization_url, const std::string& query) {
  // "http://127.0.0.1:PORT/callback"
  const std::string redirect = percent_decode(query_value(authorization_url, "redirect_uri"));
  const auto port_at = redirect.rfind(':') + 1;
  const auto path_at = redirect.find('/', port_at);
  const auto port =
      static_cast<std::uint16_t>(std::stoi(redirect.substr(port_at, path_at - port_at)));
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string target = redirect.substr(path_at) + "?" + query;
  ASSERT_EQ(write_all(socket.get(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 0);
  char reply[512];
  // Drains the answer until the receiver closes or the read fails.
  while (::read(socket.get(), reply, sizeof reply) > 0) {
  }
}

}  // namespace corvex::test
