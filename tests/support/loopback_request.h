// The web view's side of the loopback redirect, for tests that play it.
#pragma once

#include <string>

namespace corvex::test {

// Plays the identity server's final redirect for the authorization URL
// `authorization_url`: requests its redirect URI with `query` from the
// loopback receiver on 127.0.0.1 and reads the answer to its end. Fails the
// test when the receiver cannot be reached.
void redirect_to_loopback(const std::string& authorization_url, const std::string& query);

}  // namespace corvex::test
