/*
 * Checks the exchange of an access token for a VPN ticket from both ends: the request the bridge
 * receives, and the ticket or error text the caller gets back. A server made for that one call
 * comes first, because its URL goes into the EndpointConfig handed to TicketClient::fetch. What
 * the server recorded is read after fetch has returned. Refused statuses, missing members and
 * undecodable bodies each have their own error text, and the tests keep them apart.
 */
#include "client/tunnel/ticket_client.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/http_tls_server.h"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using test::http_reply;
using test::ScriptedHttpServer;

// Starts from the defaults so that only the bridge differs, and takes the URL as it is, trailing
// slash included.
EndpointConfig bridge_at(const std::string& url) {
  EndpointConfig config = EndpointConfig::defaults();
  config.bridge_url = url;
  return config;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TicketClient, PostsTheBearerTokenAndNothingElse) {
  ScriptedHttpServer bridge(http_reply(200, R"({"username":"u","ticket":"t"})"));
  // Besides letters, the token holds all the punctuation a bearer token may have, so escaping or
  // trimming any of it would show in the header.
  Result<VpnTicket> ticket = TicketClient::fetch(bridge_at(bridge.url()), "eyJ.a-b_c.~+/=");
  ASSERT_TRUE(ticket) << ticket.error();

  const auto received = bridge.requests();
  // Has to stop the test on failure, as the lines below index the first request.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/api/vpn/ticket");
  // Comparing the whole list also catches a second Authorization header.
  EXPECT_EQ(received[0].header_values("Authorization"),
            std::vector<std::string>{"Bearer eyJ.a-b_c.~+/="});
  EXPECT_EQ(received[0].body, "");
  EXPECT_TRUE(received[0].header_values("Content-Type").empty());
}

TEST(TicketClient, BridgeUrlIsUsedAsConfigured) {
  ScriptedHttpServer bridge(http_reply(200, R"({"username":"u","ticket":"t"})"));
  ASSERT_TRUE(TicketClient::fetch(bridge_at(bridge.url() + "/"), "tok"));
  ASSERT_EQ(bridge.requests().size(), 1u);
  // The path is appended with its own leading slash, so a configured trailing slash gives two;
  // neither is dropped.
  EXPECT_EQ(bridge.requests()[0].target, "//api/vpn/ticket");
}

struct AnswerCase {
  std::string name;
  std::string reply;
  // Either the ticket or the error text.
  std::optional<VpnTicket> ticket;
  // Compared in full, and only when `ticket` is empty; the success cases leave it blank.
  std::string error;
};

TEST(TicketClient, AnswersTable) {
  const std::string thousand = repeat("0123456789", 100);
  // The character takes three bytes in UTF-8, so 300 of them make the 900 bytes expected below; a
  // count of characters would say 300.
  const std::string cjk = repeat("票", 300);
  const std::vector<AnswerCase> cases = {
      {"both strings", http_reply(200, R"({"username":"alice","ticket":"T-1"})"),
       VpnTicket{"alice", "T-1"}, ""},
      {"other members ignored", http_reply(201, R"({"ticket":"x","extra":[1],"username":"bob"})"),
       VpnTicket{"bob", "x"}, ""},
      {"empty ticket accepted", http_reply(200, R"({"username":"u","ticket":""})"),
       VpnTicket{"u", ""}, ""},
      {"non-ASCII kept", http_reply(200, R"({"username":"张三","ticket":"\u7968"})"),
       VpnTicket{"张三", "票"}, ""},
      // A refusal's body is never shown, only its length: it may echo the
      // access token or a ticket.
      {"401 expired", http_reply(401, "expired"), std::nullopt,
       "领票失败 401 Unauthorized(响应体 7 字节)"},
      {"401 echoing the token", http_reply(401, R"({"token":"eyJ.secret","ticket":"T-77ab19"})"),
       std::nullopt, "领票失败 401 Unauthorized(响应体 42 字节)"},
      {"401 empty body", http_reply(401, ""), std::nullopt,
       "领票失败 401 Unauthorized(响应体 0 字节)"},
      {"500 long body", http_reply(500, thousand, "text/plain"), std::nullopt,
       "领票失败 500 Internal Server Error(响应体 1000 字节)"},
      {"403 multi-byte body counted in bytes", http_reply(403, cjk, "text/plain"), std::nullopt,
       "领票失败 403 Forbidden(响应体 900 字节)"},
      {"unknown status", http_reply(599, "x"), std::nullopt,
       "领票失败 599 <unknown status code>(响应体 1 字节)"},
      {"redirect is not followed", http_reply(302, ""), std::nullopt,
       "领票失败 302 Found(响应体 0 字节)"},
      {"username a number", http_reply(200, R"({"username":7,"ticket":"t"})"), std::nullopt,
       "响应无 username"},
      {"both missing", http_reply(200, "{}"), std::nullopt, "响应无 username"},
      {"username null", http_reply(200, R"({"username":null,"ticket":"t"})"), std::nullopt,
       "响应无 username"},
      {"ticket missing", http_reply(200, R"({"username":"u"})"), std::nullopt, "响应无 ticket"},
      {"ticket an object", http_reply(200, R"({"username":"u","ticket":{}})"), std::nullopt,
       "响应无 ticket"},
      {"array", http_reply(200, R"(["username","ticket"])"), std::nullopt, "响应无 username"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer bridge(c.reply);
    Result<VpnTicket> ticket = TicketClient::fetch(bridge_at(bridge.url()), "tok");
    if (c.ticket) {
      // A wrong outcome ends the whole table here, while a wrong name, ticket or error text lets
      // the remaining cases run.
      ASSERT_TRUE(ticket) << ticket.error();
      EXPECT_EQ(ticket->username, c.ticket->username);
      EXPECT_EQ(ticket->ticket, c.ticket->ticket);
    } else {
      ASSERT_FALSE(ticket);
      EXPECT_EQ(ticket.error(), c.error);
    }
  }
}

// A 2xx body that is no JSON is the decoder's complaint, not a missing member.
TEST(TicketClient, UndecodableBodiesGiveTheDecodeError) {
  // All three have a success status, so they get past the status check: a page of HTML, no body at
  // all, and an object without its closing brace.
  const std::vector<std::string> replies = {
      http_reply(200, "<html>bridge</html>", "text/html"),
      http_reply(204, "", ""),
      http_reply(200, R"({"username":"u","ticket":"t")"),
  };
  for (const auto& reply : replies) {
    ScriptedHttpServer bridge(reply);
    Result<VpnTicket> ticket = TicketClient::fetch(bridge_at(bridge.url()), "tok");
    ASSERT_FALSE(ticket) << reply;
    // Only the client's own prefix is fixed; the decoder's wording after it may vary.
    EXPECT_TRUE(ticket.error().starts_with("无法解码响应体: ")) << ticket.error();
  }
}

TEST(TicketClient, SilentBridgeEndsInTheTimeOut) {
  ScriptedHttpServer bridge(std::nullopt);
  // The explicit limit keeps the test from sitting through the default one.
  Result<VpnTicket> ticket = TicketClient::fetch(bridge_at(bridge.url()), "tok", 300ms);
  ASSERT_FALSE(ticket);
  EXPECT_NE(ticket.error().find("timed out"), std::string::npos) << ticket.error();
}

TEST(TicketClient, TokenThatCannotBeAHeaderIsRefusedBeforeSending) {
  ScriptedHttpServer bridge(http_reply(200, R"({"username":"u","ticket":"t"})"));
  // Sent as it is, the CR LF would end the Authorization line and start a second header.
  Result<VpnTicket> ticket = TicketClient::fetch(bridge_at(bridge.url()), "tok\r\nX-Admin: 1");
  ASSERT_FALSE(ticket);
  EXPECT_NE(ticket.error().find("Authorization"), std::string::npos) << ticket.error();
  // The server stands ready with a good ticket, so an empty record shows that the token was
  // refused before any request went out.
  EXPECT_TRUE(bridge.requests().empty());
}

TEST(TicketClient, BridgeWithUntrustedCertificateIsRefused) {
  test::TlsServer bridge;
  Result<VpnTicket> ticket = TicketClient::fetch(bridge_at(bridge.url()), "tok");
  ASSERT_FALSE(ticket);
  // A failed connection would also leave no ticket; the word ties the error to the certificate.
  EXPECT_NE(ticket.error().find("certificate"), std::string::npos) << ticket.error();
}

}  // namespace
}  // namespace corvex
