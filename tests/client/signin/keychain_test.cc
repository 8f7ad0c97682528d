// The refresh-token store against the real gnome-keyring of the test's own
// session, cross-checked with secret-tool, which reads the same entries.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/signin/keychain.h"
#include "tests/support/desktop_session.h"

// In a sanitizer build a leak inside GIO, under libsecret's search, is
// suppressed by name (tests/support/desktop-lsan.supp); GLib has no frame pointers, so naming it
// takes the slow unwinder. Unused without the address sanitizer.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace corvex {
namespace {

using test::ChildProcess;

class KeychainTest : public ::testing::Test {
 protected:
  // The secret secret-tool finds for the entry, or nothing.
  std::optional<std::string> lookup_with_secret_tool() {
    return run_secret_tool({"secret-tool", "lookup", "service", "corvex", "username", "refresh-token"});
  }

  std::optional<std::string> run_secret_tool(const std::vector<std::string>& argv) {
    ChildProcess tool(argv, dirs_.root() / "tool.out", dirs_.root() / "tool.err");
    if (tool.wait() != 0) return std::nullopt;
    return test::read_file(dirs_.root() / "tool.out");
  }

  test::PrivateDesktopDirs dirs_;
  test::Keyring keyring_;
};

TEST_F(KeychainTest, NothingStoredGivesNothingAndEraseIsQuiet) {
  EXPECT_FALSE(RefreshTokenStore::load().has_value());
  RefreshTokenStore::erase();
  EXPECT_FALSE(RefreshTokenStore::load().has_value());
}

TEST_F(KeychainTest, StoreReplacesAndTheEntryCarriesItsAttributes) {
  ASSERT_TRUE(RefreshTokenStore::store("first").ok());
  ASSERT_TRUE(RefreshTokenStore::store("second").ok());
  EXPECT_EQ(RefreshTokenStore::load(), "second");
  EXPECT_EQ(lookup_with_secret_tool(), "second");

  // secret-tool writes the attributes to standard error.
  const auto listed = run_secret_tool({"sh", "-c", "secret-tool search --all service corvex 2>&1"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE(listed->find("attribute.target = default"), std::string::npos) << *listed;
  EXPECT_NE(listed->find("attribute.username = refresh-token"), std::string::npos) << *listed;
  // One item, not two: the second store replaced the first.
  EXPECT_EQ(listed->find("[/"), listed->rfind("[/")) << *listed;
}

TEST_F(KeychainTest, NonAsciiTokenComesBackUnchanged) {
  const std::string token = "刷新令牌-é-🔑-\x01";
  ASSERT_TRUE(RefreshTokenStore::store(token).ok());
  EXPECT_EQ(RefreshTokenStore::load(), token);
  EXPECT_EQ(lookup_with_secret_tool(), token);
}

TEST_F(KeychainTest, EraseRemovesTheEntry) {
  ASSERT_TRUE(RefreshTokenStore::store("token").ok());
  RefreshTokenStore::erase();
  EXPECT_FALSE(RefreshTokenStore::load().has_value());
  EXPECT_FALSE(lookup_with_secret_tool().has_value());
}

TEST_F(KeychainTest, TwoMatchingItemsGiveNothing) {
  // An item with the same service and user but without `target`: storing
  // ours beside it makes a second one instead of replacing it.
  ChildProcess tool({"sh", "-c",
                     "printf other | secret-tool store --label=other service corvex username refresh-token"},
                    dirs_.root() / "store.out", dirs_.root() / "store.err");
  ASSERT_EQ(tool.wait(), 0) << test::read_file(dirs_.root() / "store.err");
  EXPECT_EQ(RefreshTokenStore::load(), "other");
  ASSERT_TRUE(RefreshTokenStore::store("ours").ok());
  EXPECT_FALSE(RefreshTokenStore::load().has_value());
}

}  // namespace
}  // namespace corvex
