// The client's side of the ticket bridge: trades the user's access token for
// a VPN user name and a one-time ticket, which become the tunnel's user name
// and password.
//
// One POST per connect attempt, on the connect flow's worker thread; the call
// blocks for at most `timeout` and keeps nothing between calls. The bridge is
// checked against the built-in root certificates, not pinned.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/common/cancel_token.h"
#include "client/common/endpoints.h"
#include "protocol/tunnel_credentials.h"

namespace corvex {

// Both texts are the bridge's, unchanged (an empty ticket is accepted). The
// ticket is a password: hold it only for the attempt.
struct VpnTicket {
  std::string username;
  std::string ticket;
};

// A ticket that could not be had, and why: the bridge was not reached (no
// answer at all), it refused (a status outside 2xx), or its answer held no
// ticket.
struct TicketError {
  enum class Kind { kUnreachable, kRefused, kInvalidAnswer };
  std::string text;
  Kind kind = Kind::kUnreachable;
};

// The tunnel's credentials put together: the configured
// gateway split into host and port (EndpointConfig::split_gateway), the
// ticket's user name and ticket, and the configured certificate digest.
protocol::TunnelCredentials tunnel_credentials(const EndpointConfig& config,
                                               const VpnTicket& ticket);

class TicketClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(20);

  // POSTs to `config.bridge_url` + "/api/vpn/ticket" with "Authorization:
  // Bearer <access_token>" and no body. Errors: the HTTP client's text (no
  // answer, or a 2xx body that is not JSON), "领票失败 <status>: <first 160
  // characters of the body>" for a status outside 2xx, "响应无 username",
  // "响应无 ticket".
  // Cancelling `cancel` (when given) ends the request within about a second.
  static Result<VpnTicket, TicketError> fetch(const EndpointConfig& config,
                                              std::string_view access_token,
                                              std::chrono::milliseconds timeout = kTimeout,
                                              const CancelToken* cancel = nullptr);
};

}  // namespace corvex
