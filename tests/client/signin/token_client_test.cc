/*
 * Exercises the two calls of TokenClient, trading an authorization code for tokens and trading a
 * refresh token for new ones. The first half points an EndpointConfig at a local scripted server,
 * so the exact request bytes and the reading of odd answers can be checked without a login. The
 * second half runs against an OidcProvider: a sign-in over HTTP yields a code, the code yields
 * tokens, and those are then refreshed, reused or revoked. Each step there consumes what the one
 * before produced, together with the verifier and redirect URI of the same sign-in.
 */
#include "client/signin/token_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "client/common/http.h"
#include "client/common/url_encoding.h"
#include "client/signin/authorization.h"
#include "client/signin/pkce.h"
#include "tests/support/http_server.h"
#include "tests/support/http_tls_server.h"
#include "tests/support/oidc_provider.h"
#include "tests/support/oidc_sign_in.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using test::http_reply;
using test::OidcProvider;
using test::query_value;
using test::ScriptedHttpServer;
using test::sign_in_over_http;

// Appended to a server's base URL to form the issuer. kTokenPath starts with the same realm, so
// the request target checks show that the client keeps the issuer's path when it builds the token
// URL.
constexpr char kRealm[] = "/realms/employees";
constexpr char kTokenPath[] = "/realms/employees/protocol/openid-connect/token";

// Changes the issuer alone; the rest stays at the defaults, which is why the refresh form below
// expects the client id vpn-cli without setting it.
EndpointConfig realm_at(const std::string& issuer_url) {
  EndpointConfig config = EndpointConfig::defaults();
  config.issuer_url = issuer_url;
  return config;
}

// A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- Against a scripted token endpoint ------------------------------------

TEST(TokenClient, CodeExchangeFormIsEncodedInOrder) {
  // The answer must hold an access_token, or the call would fail and the test would stop before it
  // looks at the request.
  ScriptedHttpServer server(http_reply(200, R"({"access_token":"a"})"));
  EndpointConfig config = realm_at(server.url() + kRealm);
  // Holds one character for each kind of escaping: the space becomes +, the plus becomes %2B and
  // the ampersand %26, giving a+b%2Bc%26d. An unescaped & would split the value into two form
  // fields.
  config.client_id = "a b+c&d";
  ASSERT_TRUE(
      TokenClient::exchange_code(config, "co/de", "http://127.0.0.1:8080/callback", "ver-43"));

  const auto received = server.requests();
  // Fatal on purpose: received[0] below would read past the end of an empty list. It also shows
  // that one call sends one request.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, kTokenPath);
  // The body is compared as one string, so a changed field order fails as well as a changed value.
  EXPECT_EQ(
      received[0].body,
      "grant_type=authorization_code&code=co%2Fde"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fcallback&client_id=a+b%2Bc%26d&code_verifier=ver-43");
  // Comparing the whole list also catches a header that is sent twice.
  EXPECT_EQ(received[0].header_values("Content-Type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_TRUE(received[0].header_values("Authorization").empty())
      << "a public client sends no credentials";
}

// The token r.t+=/ keeps its dot, while +, = and / become %2B, %3D and %2F. Here client_id comes
// before the token, unlike in the code exchange, where it follows the redirect URI.
TEST(TokenClient, RefreshFormIsEncodedInOrder) {
  ScriptedHttpServer server(http_reply(200, R"({"access_token":"a"})"));
  ASSERT_TRUE(TokenClient::refresh(realm_at(server.url() + kRealm), "r.t+=/"));
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, kTokenPath);
  EXPECT_EQ(received[0].body,
            "grant_type=refresh_token&client_id=vpn-cli&refresh_token=r.t%2B%3D%2F");
  EXPECT_TRUE(received[0].header_values("Authorization").empty());
}

// Both operations read answers alike; only the name in a refusal differs.
enum class Operation { kExchange, kRefresh };

// Gives both operations one result type so that a table can drive either. The failure of a refresh
// is cut down to its text, so token_refused is lost here; tests that need it call
// TokenClient::refresh directly.
Result<TokenSet> run(Operation op, const EndpointConfig& config,
                     std::chrono::milliseconds timeout = 20s) {
  if (op == Operation::kExchange) {
    // The grant values are placeholders: the scripted server sends its fixed reply whatever the
    // form says.
    return TokenClient::exchange_code(config, "code", "http://127.0.0.1:1/callback", "verifier",
                                      timeout);
  }
  auto tokens = TokenClient::refresh(config, "refresh", timeout);
  if (!tokens) return Error{tokens.error()};
  return std::move(*tokens);
}

// When tokens is set, the call must succeed with exactly these values and error is not looked at;
// when it is empty, the call must fail with exactly this error text.
struct AnswerCase {
  std::string name;
  std::string reply;
  std::optional<TokenSet> tokens;
  std::string error;  // "{op}" stands for "token 端点" or "refresh"
};

TEST(TokenClient, AnswersTable) {
  // Mixes Chinese and ASCII text because the length in the message counts bytes, not characters.
  // In UTF-8 each repeated piece is 32 bytes, so the body is 12 + 40 * 32 + 14 = 1306 bytes long.
  const std::string html =
      "<html><body>" + repeat("无效的请求 invalid request ", 40) + "</body></html>";
  // The 200 rows fix how members are read: access_token has to be a string, though an empty one
  // passes, while a refresh_token that is null or a number counts as absent and does not spoil the
  // answer. The byte counts in the refusals are the lengths of the literal bodies, so editing a
  // body means recounting: {"error":"invalid_client"} is 26 bytes.
  const std::vector<AnswerCase> cases = {
      {"access only", http_reply(200, R"({"access_token":"A","expires_in":300})"),
       TokenSet{"A", std::nullopt}, ""},
      {"both", http_reply(200, R"({"access_token":"A","refresh_token":"R"})"), TokenSet{"A", "R"},
       ""},
      {"empty access token", http_reply(200, R"({"access_token":""})"), TokenSet{"", std::nullopt},
       ""},
      {"refresh null", http_reply(200, R"({"access_token":"A","refresh_token":null})"),
       TokenSet{"A", std::nullopt}, ""},
      {"refresh a number", http_reply(200, R"({"access_token":"A","refresh_token":1})"),
       TokenSet{"A", std::nullopt}, ""},
      {"access a number", http_reply(200, R"({"access_token":1,"refresh_token":"R"})"),
       std::nullopt, "响应无 access_token"},
      {"array", http_reply(200, R"([{"access_token":"A"}])"), std::nullopt, "响应无 access_token"},
      {"no members", http_reply(200, "{}"), std::nullopt, "响应无 access_token"},
      // A refusal's body is never shown, only its length and a registered
      // OAuth error code: it may echo the code, the verifier or the refresh
      // token that was sent.
      {"400 long html", http_reply(400, html, "text/html"), std::nullopt,
       "{op} 400 Bad Request(响应体 " + std::to_string(html.size()) + " 字节)"},
      {"400 echoing the grant",
       http_reply(400, R"({"error":"invalid_grant","code":"c0de","refresh_token":"r3fr3sh"})"),
       std::nullopt, "{op} 400 Bad Request: invalid_grant(响应体 65 字节)"},
      {"401 invalid_client", http_reply(401, R"({"error":"invalid_client"})"), std::nullopt,
       "{op} 401 Unauthorized: invalid_client(响应体 26 字节)"},
      {"400 an error of the server's own", http_reply(400, R"({"error":"r3fr3sh-T0k3n"})"),
       std::nullopt, "{op} 400 Bad Request(响应体 25 字节)"},
      {"401 empty body", http_reply(401, ""), std::nullopt, "{op} 401 Unauthorized(响应体 0 字节)"},
      {"unknown status", http_reply(599, "odd"), std::nullopt,
       "{op} 599 <unknown status code>(响应体 3 字节)"},
  };
  for (const Operation op : {Operation::kExchange, Operation::kRefresh}) {
    const std::string name = op == Operation::kExchange ? "token 端点" : "refresh";
    for (const auto& c : cases) {
      SCOPED_TRACE(name + ": " + c.name);
      // A fresh server for each row, since its reply is fixed at construction.
      ScriptedHttpServer server(c.reply);
      Result<TokenSet> tokens = run(op, realm_at(server.url() + kRealm));
      if (c.tokens) {
        ASSERT_TRUE(tokens) << tokens.error();
        EXPECT_EQ(tokens->access_token, c.tokens->access_token);
        EXPECT_EQ(tokens->refresh_token, c.tokens->refresh_token);
      } else {
        std::string expected = c.error;
        // The marker is four characters long and stands only at the front. For a refresh, "{op}
        // 401 Unauthorized" turns into "refresh 401 Unauthorized"; texts without the marker are
        // the same for both operations.
        if (expected.starts_with("{op}")) expected.replace(0, 4, name);
        ASSERT_FALSE(tokens);
        EXPECT_EQ(tokens.error(), expected);
      }
    }
  }
}

// Both replies carry a success status, so the failure comes from decoding the body, and its text
// does not name the operation. Only the prefix is compared, which leaves the detail after it free
// to change.
TEST(TokenClient, UndecodableBodiesAndSilenceAreTheClientsTexts) {
  for (const Operation op : {Operation::kExchange, Operation::kRefresh}) {
    for (const auto& reply :
         {http_reply(200, "<html>login</html>", "text/html"), http_reply(204, "", "")}) {
      ScriptedHttpServer server(reply);
      Result<TokenSet> tokens = run(op, realm_at(server.url() + kRealm));
      ASSERT_FALSE(tokens);
      EXPECT_TRUE(tokens.error().starts_with("无法解码响应体: ")) << tokens.error();
    }
    // Without a reply the call can end only through its timeout; 300 ms replaces the 20 s default
    // of run() to keep the test short.
    ScriptedHttpServer silent(std::nullopt);
    Result<TokenSet> tokens = run(op, realm_at(silent.url() + kRealm), 300ms);
    ASSERT_FALSE(tokens);
    EXPECT_NE(tokens.error().find("timed out"), std::string::npos) << tokens.error();
  }
}

TEST(TokenClient, EndpointWithUntrustedCertificateIsRefused) {
  test::TlsServer server;
  // Calls refresh directly because run() would drop the token_refused flag checked below.
  const auto tokens = TokenClient::refresh(realm_at(server.url() + kRealm), "refresh");
  ASSERT_FALSE(tokens);
  EXPECT_NE(tokens.error().find("certificate"), std::string::npos) << tokens.error();
  EXPECT_FALSE(tokens.failure().token_refused)
      << "a failed TLS handshake says nothing about the token";
}

// Only the identity server's own refusal of the grant condemns the stored
// token; every other failure leaves it for a later try.
TEST(TokenClient, OnlyTheServersRefusalOfTheGrantCondemnsTheRefreshToken) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // none: nobody listens
    bool refused;
  };
  // The flag needs two things at once: status 400 or 401, and a JSON body whose error member is a
  // string. The 503 and 403 rows have such a body but the wrong status; the proxy page,
  // {"message":"no"} and {"error":7} have the right status but no usable error.
  const std::vector<Case> cases = {
      {"400 invalid_grant",
       http_reply(400, R"({"error":"invalid_grant","error_description":"Token is not active"})"),
       true},
      {"401 invalid_client", http_reply(401, R"({"error":"invalid_client"})"), true},
      {"400 any OAuth error", http_reply(400, R"({"error":"unauthorized_client"})"), true},
      {"503 with an OAuth-looking body", http_reply(503, R"({"error":"temporarily_unavailable"})"),
       false},
      {"500", http_reply(500, "internal error", "text/plain"), false},
      {"502 proxy page", http_reply(502, "<html>Bad Gateway</html>", "text/html"), false},
      {"400 proxy page", http_reply(400, "<html>Bad Request</html>", "text/html"), false},
      {"400 without an error member", http_reply(400, R"({"message":"no"})"), false},
      {"400 error not a string", http_reply(400, R"({"error":7})"), false},
      {"403 with an OAuth error", http_reply(403, R"({"error":"access_denied"})"), false},
      {"200 that is not a token answer", http_reply(200, "<html>portal</html>", "text/html"),
       false},
      {"nobody listens", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled only for rows with a reply, and declared inside the loop so that each row's server is
    // gone before the next row starts.
    std::optional<ScriptedHttpServer> server;
    // Discard port: connection refused.
    std::string issuer = "http://127.0.0.1:9" + std::string(kRealm);
    if (c.reply) {
      server.emplace(*c.reply);
      issuer = server->url() + kRealm;
    }
    const auto tokens = TokenClient::refresh(realm_at(issuer), "refresh");
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.failure().token_refused, c.refused) << tokens.error();
  }
}

// ---- Against the real identity provider -----------------------------------

class TokenClientWithProvider : public ::testing::Test {
 protected:
  // One sign-in of the demo user: the request (for its verifier and redirect
  // URI) and the code the provider sent back with it.
  struct SignedIn {
    AuthorizationRequest request;
    std::string code;
  };

  // ASSERT macros need a function returning void, so a failed login is recorded with ADD_FAILURE
  // and the function goes on with an empty URL. A caller therefore gets a SignedIn even after a
  // failure, possibly with an unusable code.
  SignedIn sign_in_demo() {
    // Nothing listens on the port: the flow stops at the redirect to it.
    AuthorizationRequest request = AuthorizationRequest::create(config_, 49152);
    Result<std::string> callback = sign_in_over_http(
        request.url, request.redirect_uri, OidcProvider::kDemoUser, OidcProvider::kDemoPassword);
    if (!callback) ADD_FAILURE() << callback.error();
    const std::string url = callback ? *callback : "";
    // The state must come back unchanged, which ties the callback to this very request.
    EXPECT_EQ(query_value(url, "state"), request.state);
    std::string code = query_value(url, "code");
    EXPECT_FALSE(code.empty()) << url;
    return {std::move(request), std::move(code)};
  }

  // After a failed exchange the result is a default TokenSet without a refresh token, so callers
  // assert that one is present before they dereference it.
  TokenSet tokens_for_demo() {
    SignedIn signed_in = sign_in_demo();
    Result<TokenSet> tokens = TokenClient::exchange_code(
        config_, signed_in.code, signed_in.request.redirect_uri, signed_in.request.code_verifier);
    if (!tokens) {
      ADD_FAILURE() << tokens.error();
      return {};
    }
    return *tokens;
  }

  // Must stay declared before config_, whose initializer asks it for the issuer URL; members are
  // initialized in declaration order. GoogleTest builds a new fixture for each test, so tokens and
  // codes are not shared between tests.
  OidcProvider provider_;
  EndpointConfig config_ = realm_at(provider_.issuer_url());
};

TEST_F(TokenClientWithProvider, CodeExchangeNeedsTheRightVerifier) {
  SignedIn wrong = sign_in_demo();
  // A newly made verifier does not match the challenge sent with the sign-in, so the code alone is
  // not enough.
  Result<TokenSet> refused = TokenClient::exchange_code(
      config_, wrong.code, wrong.request.redirect_uri, pkce::make_verifier());
  ASSERT_FALSE(refused);
  // The colon after the status appears only when the answer named a recognized OAuth error;
  // otherwise the text would go straight on to the body length.
  EXPECT_TRUE(refused.error().starts_with("token 端点 400 Bad Request: ")) << refused.error();
  EXPECT_NE(refused.error().find("invalid_grant"), std::string::npos) << refused.error();

  // Signs in again for a fresh code, so the success below does not depend on what the refused
  // attempt did to the first one.
  SignedIn right = sign_in_demo();
  Result<TokenSet> tokens = TokenClient::exchange_code(
      config_, right.code, right.request.redirect_uri, right.request.code_verifier);
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_FALSE(tokens->access_token.empty());
  ASSERT_TRUE(tokens->refresh_token.has_value()) << "offline_access must yield a refresh token";

  // A code is good for one exchange only.
  Result<TokenSet> again = TokenClient::exchange_code(
      config_, right.code, right.request.redirect_uri, right.request.code_verifier);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("token 端点 400 Bad Request: ")) << again.error();
}

TEST_F(TokenClientWithProvider, RefreshTokenIsRedeemedOnceAndRotated) {
  const TokenSet first = tokens_for_demo();
  ASSERT_TRUE(first.refresh_token);

  const auto second = TokenClient::refresh(config_, *first.refresh_token);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->access_token.empty());
  EXPECT_NE(second->access_token, first.access_token);
  ASSERT_TRUE(second->refresh_token);
  EXPECT_NE(*second->refresh_token, *first.refresh_token);

  // The first token was valid a moment ago and has since been replaced by the second, so this
  // refusal shows that redeeming it used it up. A client that failed to store the rotated token
  // would end up here.
  const auto reused = TokenClient::refresh(config_, *first.refresh_token);
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().starts_with("refresh 400 Bad Request: ")) << reused.error();
  EXPECT_NE(reused.error().find("invalid_grant"), std::string::npos) << reused.error();
  EXPECT_TRUE(reused.failure().token_refused);
}

TEST_F(TokenClientWithProvider, RevokedAndGarbageRefreshTokensAreRefused) {
  const TokenSet tokens = tokens_for_demo();
  ASSERT_TRUE(tokens.refresh_token);

  // Sent by hand through http::send, with the client id the tokens were issued to.
  http::Request revoke;
  revoke.method = http::Method::kPost;
  revoke.url = provider_.issuer_url() + "/protocol/openid-connect/revoke";
  revoke.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  revoke.body = form_urlencode({{"token", *tokens.refresh_token},
                                {"token_type_hint", "refresh_token"},
                                {"client_id", "vpn-cli"}});
  Result<http::Response> revoked = http::send(revoke);
  ASSERT_TRUE(revoked) << revoked.error();
  // Without a confirmed revocation the first round of the loop would present a token that is still
  // good.
  ASSERT_EQ(revoked->status, 200) << revoked->body;

  // The literal is wrapped in std::string because a braced list in a range-for needs elements of
  // one type. A once valid token and one that never existed must look the same to the caller.
  for (const std::string& token : {*tokens.refresh_token, std::string("not-a-refresh-token")}) {
    const auto refused = TokenClient::refresh(config_, token);
    ASSERT_FALSE(refused) << token;
    EXPECT_TRUE(refused.error().starts_with("refresh 400 Bad Request: ")) << refused.error();
    EXPECT_NE(refused.error().find("invalid_grant"), std::string::npos) << refused.error();
    EXPECT_TRUE(refused.failure().token_refused);
  }
}

// Backs up the other provider tests: a sign-in helper that accepted a wrong password would make
// their successful logins meaningless.
TEST_F(TokenClientWithProvider, SignInChecksTheDemoPassword) {
  const AuthorizationRequest request = AuthorizationRequest::create(config_, 49152);
  Result<std::string> callback =
      sign_in_over_http(request.url, request.redirect_uri, OidcProvider::kDemoUser, "wrong");
  ASSERT_FALSE(callback);
  EXPECT_NE(callback.error().find("用户名或密码错误"), std::string::npos) << callback.error();
}

}  // namespace
}  // namespace corvex
