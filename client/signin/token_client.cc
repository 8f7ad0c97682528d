#include "client/signin/token_client.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/common/http.h"
#include "client/common/url_encoding.h"
#include "client/signin/identity.h"

namespace corvex {
namespace {

// The "error" of an OAuth error object (RFC 6749 section 5.2), or nothing.
std::optional<std::string> oauth_error(std::string_view body) {
  // Parsed quietly: the verdict needs no decoder text, and a body that is
  // not the server's error object (a proxy's page) is simply no refusal.
  const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto error = json.find("error");
  if (error == json.end() || !error->is_string() || error->get_ref<const std::string&>().empty())
    return std::nullopt;
  return error->get<std::string>();
}

// Whether an answer outside 2xx is the server refusing the grant: 400 or
// 401 with an OAuth error object whose "error" is a string.
bool is_grant_refusal(long status, const std::optional<std::string>& error) {
  return (status == 400 || status == 401) && error.has_value();
}

// The OAuth error code as the log may name it: only one of the codes the
// standard registers, never text of the server's own, which might echo
// what was sent.
std::string_view registered_error(const std::optional<std::string>& error) {
  static constexpr std::string_view kRegistered[] = {
      "invalid_request",        "invalid_client", "invalid_grant",           "unauthorized_client",
      "unsupported_grant_type", "invalid_scope",  "temporarily_unavailable", "server_error"};
  if (!error) return {};
  for (std::string_view code : kRegistered) {
    if (*error == code) return code;
  }
  return {};
}

// POSTs the form to the realm's token endpoint and reads the token set from
// a 2xx answer; `refusal` names the request in the text of any other status.
Result<TokenSet, RefreshError> request_tokens(const EndpointConfig& config, std::string form,
                                              std::string_view refusal,
                                              std::chrono::milliseconds timeout,
                                              const CancelToken* cancel) {
  http::Request request;
  request.method = http::Method::kPost;
  request.url = token_endpoint(config.issuer_url);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::move(form);
  request.timeout = timeout;
  request.cancel = cancel;
  Result<http::Response> response = http::send(request);
  if (!response) return RefreshError{response.error()};

  if (response->status < 200 || response->status > 299) {
    const auto error = oauth_error(response->body);
    return RefreshError{
        std::string(refusal) + " " + http::refused_answer_text(*response, registered_error(error)),
        is_grant_refusal(response->status, error), true};
  }
  Result<nlohmann::json> json = http::decode_json(response->body);
  if (!json) return RefreshError{json.error(), false, true};
  if (!json->is_object()) return RefreshError{"响应无 access_token", false, true};

  const auto access = json->find("access_token");
  if (access == json->end() || !access->is_string())
    return RefreshError{"响应无 access_token", false, true};
  TokenSet tokens{access->get<std::string>(), std::nullopt};
  // Missing, null or any other type: simply no refresh token.
  if (const auto refresh = json->find("refresh_token");
      refresh != json->end() && refresh->is_string()) {
    tokens.refresh_token = refresh->get<std::string>();
  }
  return tokens;
}

}  // namespace

Result<TokenSet, RefreshError> TokenClient::exchange_code(
    const EndpointConfig& config, std::string_view code, std::string_view redirect_uri,
    std::string_view code_verifier, std::chrono::milliseconds timeout, const CancelToken* cancel) {
  std::string form = form_urlencode({
      {"grant_type", "authorization_code"},
      {"code", code},
      {"redirect_uri", redirect_uri},
      {"client_id", config.client_id},
      {"code_verifier", code_verifier},
  });
  return request_tokens(config, std::move(form), "token 端点", timeout, cancel);
}

Result<TokenSet, RefreshError> TokenClient::refresh(const EndpointConfig& config,
                                                    std::string_view refresh_token,
                                                    std::chrono::milliseconds timeout,
                                                    const CancelToken* cancel) {
  std::string form = form_urlencode({
      {"grant_type", "refresh_token"},
      {"client_id", config.client_id},
      {"refresh_token", refresh_token},
  });
  return request_tokens(config, std::move(form), "refresh", timeout, cancel);
}

}  // namespace corvex
