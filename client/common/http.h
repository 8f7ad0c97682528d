// A small blocking HTTP client over libcurl, shared by the ticket client, the
// token client and the updater. libcurl is loaded by name (libcurl.so.4)
// with the first request, so a program that makes none never loads it.
//
// Each call to `send` builds its own libcurl handle and drops it again, so
// calls share nothing and may run on any number of threads at once; a call
// blocks its thread for at most the request's time-out. HTTPS servers are
// checked against the root certificates built into the program
// (ca_roots.h); the machine's certificate store is never read.
//
// Errors are one text, shown to the user as it is. The texts this client
// writes itself are Chinese, like every other text the user reads; where a
// library describes the failure (libcurl for resolution, connection, TLS,
// time-out and malformed responses; the JSON decoder for a body that is not
// JSON) its own description is given unchanged, after a Chinese lead where
// the client adds one.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "client/common/cancel_token.h"
#include "client/common/http_status.h"

namespace corvex::http {

enum class Method { kGet, kPost };

inline constexpr std::size_t kDefaultMaxBody = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::string_view kCancelledText = "请求已取消";

struct Request {
  Method method = Method::kGet;
  std::string url;
  // Sent in this order. Names must be HTTP tokens; a value must not hold a
  // line break or another control character except tab, which the request
  // refuses rather than let a value add headers of its own.
  std::vector<std::pair<std::string, std::string>> headers;
  // The POST body, sent as is; empty means "Content-Length: 0". No
  // Content-Type is added: the caller names it in `headers` when there is one.
  std::string body;
  // For the whole exchange: connecting, sending, and receiving the body.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // Off: a redirect answer is returned like any other. On: up to 5
  // redirects are followed, and only to https URLs (a redirect from https
  // down to http fails the request).
  bool follow_https_redirects = false;
  // The most body bytes taken in; a longer body (declared or received) fails
  // the request. The JSON answers the client reads are small, so the
  // default is generous for them and still bounds what a server can make
  // the client hold.
  std::size_t max_body = kDefaultMaxBody;
  // When given (it must outlive the call), cancelling it ends the request
  // within about a second with kCancelledText.
  const CancelToken* cancel = nullptr;
  // PEM root certificates to trust instead of the built-in ones; the text
  // must outlive the call. The client's own requests leave it empty; it lets
  // tests trust a local server's throwaway certificate.
  std::string_view trusted_roots_pem;
};

struct Response {
  long status = 0;
  std::string body;  // raw bytes as received
};

// Loads libcurl and prepares it for use by any thread; the error when it
// cannot be loaded or set up. Safe to call from several threads and more
// than once; `send` calls it itself, so calling it early (before the program
// starts threads) is optional.
Status global_init();

// Performs the request. Any status the server answers with is a response;
// only a request that cannot be made or gets no complete answer is an error.
Result<Response> send(const Request& request);

// What a log line or a status line tells of an answer outside 2xx: its
// status, the caller's `verdict` when it has one (a word the caller chose
// from a fixed list), and the length of the body:
// "401 Unauthorized(响应体 7 字节)", "400 Bad Request: invalid_grant(响应体 65 字节)".
// Never the body itself: a refusal may echo the token, ticket or code that
// was sent.
std::string refused_answer_text(const Response& response, std::string_view verdict = {});

// The first `count` characters (Unicode scalar values, not bytes) of `body`
// read as UTF-8 text; each invalid sequence counts as one U+FFFD.
std::string leading_text(std::string_view body, std::size_t count);

// Parses a response body as JSON. The error text says the body could not be
// decoded and why.
Result<nlohmann::json> decode_json(std::string_view body);

}  // namespace corvex::http
