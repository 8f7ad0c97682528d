/*
 * Checks the authorization request built from an endpoint configuration and a loopback port: its
 * redirect URI, its PKCE pair and the exact text of its URL. Verifier, challenge and state differ
 * on each call, so expectations either reuse the request's own values or stop before them.
 */
#include "client/signin/authorization.h"

#include <gtest/gtest.h>

#include "client/signin/pkce.h"

namespace corvex {
namespace {

EndpointConfig config_with(std::string issuer) {
  EndpointConfig config;
  config.issuer_url = std::move(issuer);
  config.client_id = "vpn-cli";
  config.scope = "openid email offline_access";
  return config;
}

TEST(AuthorizationRequest, UrlHasTheFixedParameterOrder) {
  const auto request =
      AuthorizationRequest::create(config_with("https://sso.example/realms/employees"), 8080);
  EXPECT_EQ(request.redirect_uri, "http://127.0.0.1:8080/callback");
  // Recomputing the challenge from the verifier ties the two together; the URL check below can't,
  // as it takes the challenge from the request itself.
  EXPECT_EQ(request.code_challenge, pkce::code_challenge(request.code_verifier));
  EXPECT_EQ(request.url,
            "https://sso.example/realms/employees/protocol/openid-connect/auth"
            "?response_type=code&client_id=vpn-cli"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fcallback"
            "&scope=openid%20email%20offline_access"
            "&code_challenge=" +
                request.code_challenge + "&code_challenge_method=S256&state=" + request.state);
}

TEST(AuthorizationRequest, ConfiguredValuesAreUsedAsTheyAre) {
  // The trailing slash is kept, so the expected path has "employees//protocol".
  EndpointConfig config = config_with("https://sso.example/realms/employees/");
  config.client_id = "客户";
  config.scope = " openid ";
  const auto request = AuthorizationRequest::create(config, 1);
  EXPECT_EQ(request.redirect_uri, "http://127.0.0.1:1/callback");
  // Only a prefix is compared, since the random challenge follows. Its final "&" proves that the
  // scope's trailing space survives as %20.
  EXPECT_TRUE(request.url.starts_with(
      "https://sso.example/realms/employees//protocol/openid-connect/auth"
      "?response_type=code&client_id=%E5%AE%A2%E6%88%B7"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcallback&scope=%20openid%20&"))
      << request.url;
  // With port 1 above, this covers both ends of the nonzero 16-bit range.
  EXPECT_EQ(AuthorizationRequest::create(config, 65535).redirect_uri,
            "http://127.0.0.1:65535/callback");
}

TEST(AuthorizationRequest, EveryAttemptDrawsFreshValues) {
  const EndpointConfig config = config_with("https://sso.example/realms/employees");
  const auto first = AuthorizationRequest::create(config, 8080);
  const auto second = AuthorizationRequest::create(config, 8080);
  EXPECT_NE(first.code_verifier, second.code_verifier);
  EXPECT_NE(first.code_challenge, second.code_challenge);
  EXPECT_NE(first.state, second.state);
}

}  // namespace
}  // namespace corvex
