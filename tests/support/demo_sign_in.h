// Signs the test identity provider's demo user in without a window: walks
// the provider's pages as a browser would, then redeems the code with the
// client's own TokenClient. Stands in for the login window where a test
// needs real tokens (a refresh token the provider will honour).
#pragma once

#include "base/result.h"
#include "client/common/endpoints.h"
#include "client/signin/token_client.h"

namespace corvex::test {

// `config` names the provider (issuer_url) and the client; the error says
// where the walk stopped.
Result<TokenSet> demo_sign_in(const EndpointConfig& config);

}  // namespace corvex::test
