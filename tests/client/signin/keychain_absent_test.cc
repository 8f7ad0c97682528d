// The keychain store on a session bus without any Secret Service (run under
// bus-without-services.conf, which can start none).
#include <gtest/gtest.h>

#include "client/signin/keychain.h"

namespace corvex {
namespace {

// No Secret Service is no answer, told apart from an empty keychain.
TEST(KeychainWithoutSecretService, LoadAndStoreSayTheKeychainIsUnreachable) {
  const auto loaded = RefreshTokenStore::load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.failure().kind, KeychainError::Kind::kUnreachable);
  const auto stored = RefreshTokenStore::store("token");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.failure().kind, KeychainError::Kind::kUnreachable);
  EXPECT_NE(stored.error().find("org.freedesktop.secrets"), std::string::npos) << stored.error();
  RefreshTokenStore::erase();  // nothing to report, nothing to crash on
  EXPECT_FALSE(RefreshTokenStore::load().ok());
  // Nothing to unlock: the answer comes at once, and it is no.
  bool answered = false;
  bool unlocked = true;
  RefreshTokenStore::request_unlock([&](bool result) {
    answered = true;
    unlocked = result;
  });
  EXPECT_TRUE(answered);
  EXPECT_FALSE(unlocked);
}

}  // namespace
}  // namespace corvex
