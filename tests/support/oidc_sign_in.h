// Signs in at the test identity provider without a browser: keeps its
// cookies, follows its redirects by hand and submits the login form once,
// until the provider sends the browser to the redirect URI.
#pragma once

#include <string>

#include "base/result.h"

namespace corvex::test {

// The URL the provider redirected to (starting with `redirect_uri`); nothing
// needs to listen there.
Result<std::string> sign_in_over_http(const std::string& authorization_url,
                                      const std::string& redirect_uri, const std::string& user,
                                      const std::string& password);

// The raw value of query parameter `name` in `url`, or "".
std::string query_value(const std::string& url, const std::string& name);

}  // namespace corvex::test
