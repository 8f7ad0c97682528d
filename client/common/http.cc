#include "client/common/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <type_traits>

#include "client/common/ca_roots.h"
#include "protocol/utf8.h"

namespace corvex::http {
namespace {

// libcurl is loaded with the first request, not with the program: the tray
// sits idle most of its life, and libcurl brings some thirty libraries
// along (two TLS stacks, Kerberos, LDAP, SSH), several MiB that an idle tray
// would otherwise hold from its start. Loaded once and never unloaded
// (OpenSSL cannot be); the functions are called only through this table.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

constexpr char kLibrary[] = "libcurl.so.4";

// The table once libcurl is loaded and set up, or why it could not be.
struct Loaded {
  Curl curl{};
  std::string error;
};

Loaded load() {
  Loaded loaded;
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    loaded.error = std::string("HTTP client set-up failed: ") + (why ? why : kLibrary);
    return loaded;
  }
  const auto bind = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
    if (function == nullptr && loaded.error.empty()) {
      loaded.error = std::string("HTTP client set-up failed: ") + kLibrary + " has no " + name;
    }
  };
  Curl& curl = loaded.curl;
  bind(curl.global_init, "curl_global_init");
  bind(curl.easy_init, "curl_easy_init");
  bind(curl.easy_setopt, "curl_easy_setopt");
  bind(curl.easy_perform, "curl_easy_perform");
  bind(curl.easy_getinfo, "curl_easy_getinfo");
  bind(curl.easy_cleanup, "curl_easy_cleanup");
  bind(curl.easy_strerror, "curl_easy_strerror");
  bind(curl.slist_append, "curl_slist_append");
  bind(curl.slist_free_all, "curl_slist_free_all");
  if (!loaded.error.empty()) return loaded;
  if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    loaded.error = std::string("HTTP client set-up failed: ") + curl.easy_strerror(code);
  }
  return loaded;
}

const Loaded& loaded() {
  static const Loaded once = load();  // thread-safe, and only on first use
  return once;
}

// Only once a request has got as far as owning libcurl's objects: loaded.
const Curl& curl() { return loaded().curl; }

struct EasyDeleter {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Visible ASCII, space, tab and any byte from 0x80 up; never CR, LF or NUL.
bool is_valid_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& header) { return iequals(header.first, name); });
}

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

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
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

// The decoder's message without the input it quotes ("; last read: '…'"
// and "number overflow parsing '…'"). In a cut-off body that input is part
// of a token or a ticket, and the message goes to the log; the position and
// the kind of fault are kept. The quoted text is the body's own and may hold
// quotes, so the decoder's own tail ("; expected …") is found from the end.
std::string without_quoted_input(std::string_view message) {
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr std::string_view kExpected = "'; expected ";
  constexpr std::string_view kOverflow = " parsing '";
  if (const auto start = message.find(kLastRead); start != message.npos) {
    const auto tail = message.rfind(kExpected);
    std::string kept(message.substr(0, start));
    if (tail != message.npos && tail >= start + kLastRead.size()) kept += message.substr(tail + 1);
    return kept;
  }
  if (message.starts_with("number overflow")) {
    if (const auto quoted = message.find(kOverflow); quoted != message.npos) {
      return std::string(message.substr(0, quoted));
    }
  }
  return std::string(message);
}

}  // namespace

Status global_init() {
  if (!loaded().error.empty()) return Error{loaded().error};
  return ok_status();
}

Result<Response> send(const Request& request) {
  if (Status init = global_init(); !init) return Error{init.error()};

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_name(name)) return Error{"invalid HTTP header name \"" + name + "\""};
    // The value may be a secret (a bearer token): only the name is shown.
    if (!is_valid_value(value)) return Error{"the value of HTTP header " + name + " holds a character a header may not hold"};
    if (!append_header(headers, name, value)) return Error{"out of memory building HTTP headers"};
  }
  // libcurl would otherwise add "Content-Type: application/x-www-form-urlencoded"
  // to every POST and "Expect: 100-continue" to large ones.
  if (request.method == Method::kPost) {
    for (const std::string_view name : {"Content-Type", "Expect"}) {
      if (!has_header(request.headers, name) && !append_line(headers, std::string(name) + ":")) {
        return Error{"out of memory building HTTP headers"};
      }
    }
  }

  EasyHandle handle(curl().easy_init());
  if (!handle) return Error{"HTTP client set-up failed: curl_easy_init returned nothing"};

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
    options.set(CURLOPT_FOLLOWLOCATION, 1L).set(CURLOPT_MAXREDIRS, 5L).set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (options.result() != CURLE_OK) {
    return Error{std::string("HTTP client set-up failed: ") + curl().easy_strerror(options.result())};
  }

  const CURLcode code = curl().easy_perform(handle.get());
  if (code == CURLE_ABORTED_BY_CALLBACK && request.cancel != nullptr) return Error{std::string(kCancelledText)};
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return Error{"HTTP 响应体超过 " + std::to_string(request.max_body) + " 字节的上限"};
  }
  if (code != CURLE_OK) return Error{curl_error_text(code, error_buffer.data())};
  if (curl().easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK) {
    return Error{"HTTP response without a status"};
  }
  return response;
}

std::string status_text(long status) {
  std::string text = std::to_string(status);
  text += ' ';
  text += reason_phrase(status);
  return text;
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
    // what() starts with the library's internal id, "[json.exception.…] ",
    // which tells the user nothing.
    std::string_view reason = e.what();
    if (const auto close = reason.find("] "); reason.starts_with("[json.exception.") && close != reason.npos) {
      reason.remove_prefix(close + 2);
    }
    return Error{"error decoding response body: " + without_quoted_input(reason)};
  }
}

}  // namespace corvex::http
