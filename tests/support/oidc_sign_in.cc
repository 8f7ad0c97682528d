/*
 * Plays a browser at the identity provider with one libcurl handle, so cookies carry over from
 * page to page. Each round of the loop requests `url`, then either follows a redirect or finds the
 * sign-in form and prepares its submission for the next round. It ends with the redirect URI
 * reached, or with an error naming where it stopped.
 */
#include "tests/support/oidc_sign_in.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string_view>

#include "client/common/http.h"
#include "client/common/url_encoding.h"

namespace corvex::test {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// The target of the sign-in page's form, or nothing.
std::optional<std::string> form_action(const std::string& page) {
  constexpr std::string_view kForm = "<form method=\"post\" action=\"";
  const auto at = page.find(kForm);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + kForm.size();
  const auto end = page.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return page.substr(start, end - start);
}

// libcurl may deliver a body in several pieces, so this appends; returning less than it was given
// would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

// Follows the provider's redirects by hand, keeping its cookies, and submits
// the sign-in form once, until the provider sends the browser to
// `redirect_uri`; returns that URL. Nothing listens there.
Result<std::string> sign_in_over_http(const std::string& authorization_url,
                                      const std::string& redirect_uri, const std::string& user,
                                      const std::string& password) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error{"curl_easy_init failed"};
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  const std::string origin =
      authorization_url.substr(0, authorization_url.find('/', std::string("http://").size()));

  std::string url = authorization_url;
  std::string form;
  bool submitted = false;
  for (int step = 0; step < 12; ++step) {
    body.clear();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    if (form.empty()) {
      // The handle keeps its options between rounds, so this is what switches back to GET after
      // the form was posted.
      curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    } else {
      // libcurl does not copy this data, so `form` must stay unchanged until the transfer is over;
      // it is cleared only after that.
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form.c_str());
    }
    if (const CURLcode code = curl_easy_perform(curl.get()); code != CURLE_OK) {
      return Error{url + ": " + curl_easy_strerror(code)};
    }
    form.clear();
    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // libcurl gives an absolute URL here even for a relative Location header. The handle owns the
    // string, so it is copied into `url` before the next transfer.
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && location) {
      url = location;
      if (url.starts_with(redirect_uri)) return url;
      continue;
    }
    const auto action = form_action(body);
    // A second form after submitting means the sign-in was not accepted, so it ends here rather
    // than posting the password again.
    if (status != 200 || submitted || !action) {
      return Error{"sign-in stopped at " + url + " with " + std::to_string(status) + ": " + body};
    }
    url = origin + *action;
    form = form_urlencode({{"username", user}, {"password", password}});
    submitted = true;
  }
  return Error{"too many sign-in steps"};
}

std::string query_value(const std::string& url, const std::string& name) {
  for (const char lead : {'?', '&'}) {
    const auto at = url.find(lead + name + "=");
    if (at == std::string::npos) continue;
    const auto start = at + name.size() + 2;
    // The 2 in `start` covers the lead character and '='. For "state" in "/cb?code=7&state=xy",
    // `at` is 10 and `start` 17, giving "xy"; with no '&' or '#' after it, the value runs to the
    // end.
    return url.substr(start, url.find_first_of("&#", start) - start);
  }
  return {};
}

}  // namespace corvex::test
