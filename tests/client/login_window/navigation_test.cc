// The login window's rules, as plain functions of the URL: where its page
// may take it, and what its bar shows.
#include "client/login_window/navigation.h"

#include <gtest/gtest.h>

#include <string>

namespace corvex::login_window {
namespace {

struct NavigationCase {
  const char* url;
  bool allowed;
};

void PrintTo(const NavigationCase& c, std::ostream* os) { *os << c.url; }

class NavigationTest : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(NavigationTest, OnlyTheSignInsOwnKindsOfPage) {
  EXPECT_EQ(navigation_allowed(GetParam().url), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, NavigationTest,
    ::testing::Values(
        // The identity server and whatever it brokers.
        NavigationCase{
            "https://sso.corvex.example/realms/employees/protocol/openid-connect/auth?x=1", true},
        NavigationCase{"HTTPS://accounts.feishu.cn/", true},
        // The redirect URI, and a local identity server (tests, the demo).
        NavigationCase{"http://127.0.0.1:40123/callback?code=c&state=s", true},
        NavigationCase{"http://127.0.0.2/", true},
        NavigationCase{"http://[::1]:8080/realms/employees", true},
        // What a page makes within itself; the web view's rules govern it.
        NavigationCase{"about:blank", true}, NavigationCase{"data:text/html,<p>x</p>", true},
        NavigationCase{"blob:https://sso.corvex.example/4a1f-77", true},
        // Plain http anywhere else: a password would travel unprotected.
        NavigationCase{"http://sso.corvex.example/login", false},
        // A name: the resolver decides where it leads.
        NavigationCase{"http://localhost:8080/", false},
        NavigationCase{"http://127.0.0.1.evil.example/", false},
        NavigationCase{"http://10.0.0.1/", false},
        NavigationCase{"http://[::ffff:127.0.0.1]/", false},
        // Out of the sign-in altogether.
        NavigationCase{"file:///etc/passwd", false}, NavigationCase{"ftp://files.example/", false},
        NavigationCase{"mailto:it@corvex.example", false},
        NavigationCase{"https:///no-host", false}, NavigationCase{"not a url", false},
        NavigationCase{"", false}));

struct AddressCase {
  const char* url;
  Address address;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.url; }

class AddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTest, TheBarShowsTheHostAndAPadlockForHttps) {
  EXPECT_EQ(address_of(GetParam().url), GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, AddressTest,
    ::testing::Values(AddressCase{"https://sso.corvex.example/realms/employees?x=1",
                                  {"sso.corvex.example", true}},
                      AddressCase{"https://sso.corvex.example:8443/",
                                  {"sso.corvex.example:8443", true}},
                      AddressCase{"http://127.0.0.1:40123/callback", {"127.0.0.1:40123", false}},
                      AddressCase{"http://[::1]:8080/", {"[::1]:8080", false}},
                      AddressCase{"about:blank", {"about:", false}}, AddressCase{"", {"", false}}));

}  // namespace
}  // namespace corvex::login_window
