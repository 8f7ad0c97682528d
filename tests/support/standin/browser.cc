// A stand-in for the user's web browser, started by GIO as the desktop's
// default handler of http and https (tests/support/standin_browser.h
// registers it): `corvex-test-browser DIR MODE URL`.
//
// It appends URL and a line feed to DIR/urls. In MODE "sign-in" it then
// does what a user does in a browser at the test identity provider: it
// follows the provider's pages with their cookies, submits the sign-in form
// as the demo user and requests the page the provider redirects to, the
// client's loopback redirect URI, whose answer it keeps in DIR/page. In
// MODE "record" it does nothing more. What goes wrong goes to DIR/errors.
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/common/url_encoding.h"
#include "tests/support/oidc_provider.h"
#include "tests/support/oidc_sign_in.h"

namespace {

void append(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::app) << text << '\n';
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path dir = argv[1];
  const std::string mode = argv[2];
  const std::string url = argv[3];
  append(dir / "urls", url);
  if (mode != "sign-in") return 0;

  const std::string redirect_uri =
      corvex::percent_decode(corvex::test::query_value(url, "redirect_uri"));
  const auto redirected =
      corvex::test::sign_in_over_http(url, redirect_uri, corvex::test::OidcProvider::kDemoUser,
                                      corvex::test::OidcProvider::kDemoPassword);
  if (!redirected) {
    append(dir / "errors", redirected.error());
    return 1;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 1;
  std::string page;
  curl_easy_setopt(curl, CURLOPT_URL, redirected->c_str());
  // As a browser does: the redirect URI answers with the way to its last page.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    append(dir / "errors", *redirected + ": " + curl_easy_strerror(code));
    return 1;
  }
  // Whole or not at all: the test reads it as soon as it is there.
  std::ofstream(dir / "page.part") << page;
  std::filesystem::rename(dir / "page.part", dir / "page");
  return 0;
}
