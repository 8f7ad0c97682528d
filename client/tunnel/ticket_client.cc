/*
 * Trades an access token for a VPN ticket with one blocking POST, then joins that ticket with the
 * configured gateway and certificate digest into the tunnel's credentials. Each failure returns at
 * once with a kind that tells how far the exchange got.
 */
#include "client/tunnel/ticket_client.h"

#include <utility>

#include "client/common/http.h"

namespace corvex {

protocol::TunnelCredentials tunnel_credentials(const EndpointConfig& config,
                                               const VpnTicket& ticket) {
  auto [host, port] = EndpointConfig::split_gateway(config.gateway);
  return {
      .host = std::move(host),
      .port = std::move(port),
      .username = ticket.username,
      .ticket = ticket.ticket,
      .trusted_cert = config.trusted_cert,
  };
}

Result<VpnTicket, TicketError> TicketClient::fetch(const EndpointConfig& config,
                                                   std::string_view access_token,
                                                   std::chrono::milliseconds timeout,
                                                   const CancelToken* cancel) {
  http::Request request;
  request.method = http::Method::kPost;
  request.url = config.bridge_url + "/api/vpn/ticket";
  request.headers = {{"Authorization", "Bearer " + std::string(access_token)}};
  request.timeout = timeout;
  request.cancel = cancel;
  Result<http::Response> response = http::send(request);
  using Kind = TicketError::Kind;
  if (!response) return TicketError{response.error(), Kind::kUnreachable};

  // Judged before the body is parsed, so a 502 with an HTML page counts as a refusal and not as an
  // invalid answer.
  if (response->status < 200 || response->status > 299) {
    return TicketError{"领票失败 " + http::refused_answer_text(*response), Kind::kRefused};
  }
  Result<nlohmann::json> json = http::decode_json(response->body);
  if (!json) return TicketError{json.error(), Kind::kInvalidAnswer};

  // Gives null for a body that is no object, a missing member or one of another type, such as
  // {"ticket": 5}. The pointer looks into `json`, so it is good only while that lives; the return
  // below copies the texts.
  const auto string_member = [&](const char* name) -> const std::string* {
    if (!json->is_object()) return nullptr;
    const auto it = json->find(name);
    return it != json->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* username = string_member("username");
  if (!username) return TicketError{"响应无 username", Kind::kInvalidAnswer};
  const std::string* ticket = string_member("ticket");
  // Tests for presence, not content: {"username": "a", "ticket": ""} passes with an empty ticket.
  if (!ticket) return TicketError{"响应无 ticket", Kind::kInvalidAnswer};
  return VpnTicket{*username, *ticket};
}

}  // namespace corvex
