#include "client/common/http.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <string>

#include "base/utf8.h"
#include "client/common/ca_roots.h"
#include "client/common/curl_library.h"
#include "client/common/decoder_error.h"
#include "client/common/http_headers.h"

namespace corvex::http {
namespace {

constexpr char kOutOfMemory[] = "构建 HTTP 头时内存不足";

bool append_line(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl().slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();  // `grown` is the same list, one line longer
  list.reset(grown);
  return true;
}

// libcurl's spelling: "Name: value"; "Name;" for a header that is present
// and empty ("Name:" alone removes a header libcurl would add).
bool append_header(HeaderList& list, std::string_view name, std::string_view value) {
  std::string line(name);
  line += value.empty() ? ";" : ": ";
  line += value;
  return append_line(list, line);
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  // A C callback: an exception must not cross it. Returning less than the
  // bytes offered makes libcurl end the transfer with a write error.
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t bytes = size * count;
  if (bytes > sink->limit - sink->body->size()) {
    sink->too_large = true;
    return 0;
  }
  try {
    sink->body->append(data, bytes);
    return bytes;
  } catch (...) {
    return 0;
  }
}

// libcurl asks about once a second even while nothing arrives; a non-zero
// answer aborts the transfer.
int abort_when_cancelled(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const CancelToken*>(token)->cancelled() ? 1 : 0;
}

// Applies options in order and remembers the first one libcurl refused, so
// that a refused option (say, a feature this libcurl lacks) fails the
// request instead of silently weakening it.
class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}

  template <class T>
  Options& set(CURLoption option, T value) {
    if (failed_ == CURLE_OK) failed_ = curl().easy_setopt(handle_, option, value);
    return *this;
  }

  CURLcode result() const { return failed_; }

 private:
  CURL* handle_;
  CURLcode failed_ = CURLE_OK;
};

std::string curl_error_text(CURLcode code, const char* buffer) {
  if (buffer[0] != '\0') return buffer;
  return curl().easy_strerror(code);
}

}  // namespace

Status global_init() { return load_curl(); }

Result<Response> send(const Request& request) {
  if (Status init = global_init(); !init) return Error{init.error()};

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (Status valid = check_header(name, value); !valid) return Error{valid.error()};
    if (!append_header(headers, name, value)) return Error{kOutOfMemory};
  }
  // libcurl would otherwise add "Content-Type: application/x-www-form-urlencoded"
  // to every POST and "Expect: 100-continue" to large ones.
  if (request.method == Method::kPost) {
    for (const std::string_view name : {"Content-Type", "Expect"}) {
      if (!has_header(request.headers, name) && !append_line(headers, std::string(name) + ":")) {
        return Error{kOutOfMemory};
      }
    }
  }

  EasyHandle handle(curl().easy_init());
  if (!handle) return Error{std::string(kSetUpFailed) + "curl_easy_init 未返回句柄"};

  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  Response response;
  BodySink sink{&response.body, request.max_body};
  const std::string_view roots =
      request.trusted_roots_pem.empty() ? builtin_root_certificates() : request.trusted_roots_pem;
  curl_blob roots_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};

  Options options(handle.get());
  options.set(CURLOPT_ERRORBUFFER, error_buffer.data())
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_URL, request.url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()))
      .set(CURLOPT_HTTPHEADER, headers.get())
      .set(CURLOPT_WRITEFUNCTION, collect_body)
      .set(CURLOPT_WRITEDATA, &sink)
      // Refuses a body whose declared length is too large before it comes;
      // the sink stops one that only turns out too large.
      .set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body))
      // Only the built-in roots: both of libcurl's default places (the
      // system bundle file and the hashed folder) are switched off, else
      // they would be trusted alongside the blob.
      .set(CURLOPT_CAINFO, static_cast<const char*>(nullptr))
      .set(CURLOPT_CAPATH, static_cast<const char*>(nullptr))
      .set(CURLOPT_CAINFO_BLOB, &roots_blob)
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.method == Method::kPost) {
    options.set(CURLOPT_POST, 1L)
        .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))
        .set(CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.cancel != nullptr) {
    options.set(CURLOPT_NOPROGRESS, 0L)
        .set(CURLOPT_XFERINFOFUNCTION, abort_when_cancelled)
        .set(CURLOPT_XFERINFODATA, const_cast<CancelToken*>(request.cancel));
  }
  if (request.follow_https_redirects) {
    options.set(CURLOPT_FOLLOWLOCATION, 1L)
        .set(CURLOPT_MAXREDIRS, 5L)
        .set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (options.result() != CURLE_OK) {
    return Error{kSetUpFailed + std::string(curl().easy_strerror(options.result()))};
  }

  const CURLcode code = curl().easy_perform(handle.get());
  if (code == CURLE_ABORTED_BY_CALLBACK && request.cancel != nullptr)
    return Error{std::string(kCancelledText)};
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return Error{"HTTP 响应体超过 " + std::to_string(request.max_body) + " 字节的上限"};
  }
  if (code != CURLE_OK) return Error{curl_error_text(code, error_buffer.data())};
  if (curl().easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) {
    return Error{"HTTP 响应没有状态码"};
  }
  return response;
}

std::string refused_answer_text(const Response& response, std::string_view verdict) {
  std::string text = status_text(response.status);
  if (!verdict.empty()) text.append(": ").append(verdict);
  return text + "(响应体 " + std::to_string(response.body.size()) + " 字节)";
}

std::string leading_text(std::string_view body, std::size_t count) {
  const std::string text = utf8_lossy(body);
  std::size_t end = 0;
  for (std::size_t kept = 0; end < text.size() && kept < count; ++kept) {
    end += next_utf8_sequence(std::string_view(text).substr(end)).length;
  }
  return text.substr(0, end);
}

Result<nlohmann::json> decode_json(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error{"无法解码响应体: " + decoder_error_text(e)};
  }
}

}  // namespace corvex::http
