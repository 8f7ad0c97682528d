// The authorization request and the loopback receiver against the real test
// identity provider: a cookie-keeping HTTP client stands in for the login
// window's web view, signs in on the provider's pages and follows its
// redirects to the listener, as the web view would.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/signin/authorization.h"
#include "client/signin/loopback.h"
#include "client/signin/token_client.h"
#include "tests/support/oidc_provider.h"

namespace corvex {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

class Browser {
 public:
  struct Page {
    long status = 0;
    std::string url;
    std::string body;
  };

  Browser() : curl_(curl_easy_init()) {
    if (!curl_) throw std::runtime_error("curl_easy_init failed");
    curl_easy_setopt(curl_.get(), CURLOPT_COOKIEFILE, "");  // keep cookies in memory
    curl_easy_setopt(curl_.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_.get(), CURLOPT_MAXREDIRS, 20L);
    // A hard bound for a provider that never answers, not a timing check.
    curl_easy_setopt(curl_.get(), CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, &Browser::collect);
  }

  Page get(const std::string& url) {
    curl_easy_setopt(curl_.get(), CURLOPT_HTTPGET, 1L);
    return load(url);
  }

  Page post(const std::string& url, const std::string& form) {
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDS, form.c_str());
    return load(url);
  }

 private:
  static size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  Page load(const std::string& url) {
    Page page;
    curl_easy_setopt(curl_.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, &page.body);
    const CURLcode code = curl_easy_perform(curl_.get());
    if (code != CURLE_OK) throw std::runtime_error(url + ": " + curl_easy_strerror(code));
    curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &page.status);
    char* effective = nullptr;
    curl_easy_getinfo(curl_.get(), CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) page.url = effective;
    return page;
  }

  std::unique_ptr<CURL, CurlDeleter> curl_;
};

class AuthorizationProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.issuer_url = provider_.issuer_url();
    config_.client_id = test::OidcProvider::kClientId;
    config_.scope = "openid email offline_access";
    auto bound = LoopbackReceiver::bind();
    ASSERT_TRUE(bound.ok()) << bound.error();
    listener_ = std::move(bound.value());
    request_ = AuthorizationRequest::create(config_, listener_.port);
    auto token = CancelToken::create();
    ASSERT_TRUE(token.ok()) << token.error();
    cancel_.emplace(token.value());
  }

  // Opens the authorization URL; the provider answers with its sign-in page.
  std::string open_sign_in_page() {
    const Browser::Page page = browser_.get(request_.url);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("name=\"password\""), std::string::npos) << page.body;
    return page.url;
  }

  // Runs `navigate` while the listener waits for the redirect on its own
  // thread, and returns what the listener received. The listener then
  // serves the attempt's last page as the sign-in hands it over; the
  // browser follows the redirect to it, which `page_` keeps.
  template <class F>
  Result<CallbackParams> redirect_by(F navigate) {
    std::optional<Result<CallbackParams>> received;
    std::thread waiter([&] {
      received.emplace(LoopbackReceiver::receive(listener_, request_.state, {*cancel_},
                                                 std::chrono::seconds(60)));
      using Outcome = LoopbackReceiver::Outcome;
      const auto outcome = !*received                   ? Outcome::kEnded
                           : (*received)->error.empty() ? Outcome::kSignedIn
                                                        : Outcome::kRefused;
      LoopbackReceiver::serve_after(
          std::move(listener_), request_.state,
          LoopbackReceiver::done_reply(LoopbackReceiver::Page::kBrowser, outcome,
                                       *received ? (*received)->error : std::string()),
          LoopbackReceiver::Page::kBrowser);
    });
    try {
      page_ = navigate();
      EXPECT_EQ(page_.status, 200);
      // The code and the state are gone from the address: the page is "/done".
      const std::string base = request_.redirect_uri.substr(0, request_.redirect_uri.rfind('/'));
      EXPECT_EQ(page_.url, base + "/done");
      EXPECT_EQ(page_.body.find(request_.state), std::string::npos) << page_.body;
      EXPECT_NE(page_.body.find("<title>"), std::string::npos) << page_.body;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      cancel_->cancel();
    }
    waiter.join();
    return std::move(*received);
  }

  test::OidcProvider provider_;
  EndpointConfig config_;
  LoopbackListener listener_;
  AuthorizationRequest request_;
  std::optional<CancelToken> cancel_;
  Browser browser_;
  Browser::Page page_;
};

TEST_F(AuthorizationProviderTest, SignInEndsAtTheListenerWithACodeTheVerifierRedeems) {
  const std::string sign_in = open_sign_in_page();
  const auto params = redirect_by(
      [&] { return browser_.post(sign_in + "/login", "username=demo&password=demo-password"); });
  ASSERT_TRUE(params.ok()) << params.error();
  EXPECT_EQ(params->error, "");
  EXPECT_EQ(params->state, request_.state);
  ASSERT_FALSE(params->code.empty());
  EXPECT_EQ(page_.body, LoopbackReceiver::completion_page(LoopbackReceiver::Page::kBrowser));
  EXPECT_NE(page_.body.find("已登录,Corvex 正在连接…"), std::string::npos);
  EXPECT_EQ(page_.body.find(params->code), std::string::npos);

  // The provider requires S256: the exchange only succeeds when the
  // challenge in the URL was computed from this verifier.
  const auto tokens = TokenClient::exchange_code(config_, params->code, request_.redirect_uri,
                                                 request_.code_verifier);
  ASSERT_TRUE(tokens.ok()) << tokens.error();
  EXPECT_FALSE(tokens->access_token.empty());
  EXPECT_TRUE(tokens->refresh_token.has_value());
}

TEST_F(AuthorizationProviderTest, CancelledSignInEndsAtTheListenerWithAnError) {
  const std::string sign_in = open_sign_in_page();
  const auto params = redirect_by([&] { return browser_.get(sign_in + "/abort"); });
  ASSERT_TRUE(params.ok()) << params.error();
  EXPECT_EQ(params->error, "access_denied");
  EXPECT_EQ(params->state, request_.state);
  EXPECT_EQ(params->code, "");
  // An error redirect is no sign-in, and the page says so.
  EXPECT_NE(page_.body.find("<title>登录未完成 — Corvex</title>"), std::string::npos) << page_.body;
  EXPECT_NE(page_.body.find("登录未完成:访问被拒绝"), std::string::npos) << page_.body;
  EXPECT_EQ(page_.body.find("已登录"), std::string::npos) << page_.body;
}

}  // namespace
}  // namespace corvex
