// The keychain store on a session bus without any Secret Service (run under
// bus-without-services.conf, which can start none).
#include <gtest/gtest.h>

#include "client/signin/keychain.h"

namespace corvex {
namespace {

TEST(KeychainWithoutSecretService, LoadGivesNothingAndStoreGivesTheClientsError) {
  EXPECT_FALSE(RefreshTokenStore::load().has_value());
  const Status stored = RefreshTokenStore::store("token");
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().find("org.freedesktop.secrets"), std::string::npos) << stored.error();
  RefreshTokenStore::erase();  // nothing to report, nothing to crash on
  EXPECT_FALSE(RefreshTokenStore::load().has_value());
}

}  // namespace
}  // namespace corvex
