// The two endpoints of the identity server's realm the client talks to.
// Plain concatenation: a trailing "/" on the issuer URL is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace corvex {

// Where the login window is sent with the authorization request.
std::string authorization_endpoint(std::string_view issuer_url);
// Where codes and refresh tokens are exchanged for tokens.
std::string token_endpoint(std::string_view issuer_url);

}  // namespace corvex
