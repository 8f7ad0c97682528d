// What the login window lets its page do: where the window itself may go,
// and what its bar shows of the page. Plain functions of the URL, so that
// the rules are tested without a web view.
//
// The window serves only the sign-in. Its top-level page may be an https
// page (the identity server, and whatever it brokers), an http page on a
// loopback address (the redirect to 127.0.0.1 that ends the sign-in, and a
// local identity server in tests and the demo), or what a page makes
// within itself (about:, data:, blob:), which the web view's own rules
// govern. Anything else (an http page elsewhere, file:, other schemes)
// would let a page lead the user where a password typed in travels
// unprotected, or out of the sign-in altogether.
#pragma once

#include <string>
#include <string_view>

namespace corvex::login_window {

// Whether the window may load `url` (absolute) as a page.
bool navigation_allowed(std::string_view url);

// What the bar above the page shows: the host (with the port when the URL
// names one), or the scheme and a colon when there is no host ("about:");
// and the padlock, for https.
struct Address {
  std::string host;
  bool secure = false;

  friend bool operator==(const Address&, const Address&) = default;
};
Address address_of(std::string_view url);

}  // namespace corvex::login_window
