// The refresh-token store against the real gnome-keyring of the test's own
// session, cross-checked with secret-tool, which reads the same entries.
#include "client/signin/keychain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "tests/support/desktop_session.h"
#include "tests/support/scoped_env.h"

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
    return run_secret_tool(
        {"secret-tool", "lookup", "service", "corvex", "username", "refresh-token"});
  }

  std::optional<std::string> run_secret_tool(const std::vector<std::string>& argv) {
    ChildProcess tool(argv, dirs_.root() / "tool.out", dirs_.root() / "tool.err");
    if (tool.wait() != 0) return std::nullopt;
    return test::read_file(dirs_.root() / "tool.out");
  }

  // The token, with every failure to answer a failure of the test.
  std::optional<std::string> stored() {
    auto loaded = RefreshTokenStore::load();
    if (!loaded) {
      ADD_FAILURE() << "the keychain gave no answer: " << loaded.error();
      return std::nullopt;
    }
    return *loaded;
  }

  void store_with_secret_tool(const std::string& secret) {
    ASSERT_EQ(run_secret_tool(
                  {"sh", "-c",
                   "printf '" + secret +
                       "' | secret-tool store --label=x service corvex username refresh-token "
                       "target default"}),
              "");
  }

  int item_count() {
    // secret-tool writes the attributes to standard error; each item starts
    // with its path in brackets.
    const auto listed =
        run_secret_tool({"sh", "-c", "secret-tool search --all service corvex 2>&1"});
    if (!listed) return -1;
    int count = 0;
    for (std::size_t at = listed->find("[/"); at != std::string::npos;
         at = listed->find("[/", at + 1))
      ++count;
    return count;
  }

  // The service keeps times in whole seconds.
  static void sleep_past_the_second() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }

  test::PrivateDesktopDirs dirs_;
  test::Keyring keyring_;
};

TEST_F(KeychainTest, NothingStoredGivesNothingAndEraseIsQuiet) {
  EXPECT_EQ(stored(), std::nullopt);
  RefreshTokenStore::erase();
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(KeychainTest, StoreReplacesAndTheEntryCarriesItsAttributes) {
  ASSERT_TRUE(RefreshTokenStore::store("first").ok());
  ASSERT_TRUE(RefreshTokenStore::store("second").ok());
  EXPECT_EQ(stored(), "second");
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
  EXPECT_EQ(stored(), token);
  EXPECT_EQ(lookup_with_secret_tool(), token);
}

// A demo or a development build names an entry of its own: its store, load
// and erase leave the installed client's stored sign-in as it was.
TEST_F(KeychainTest, AnotherServiceNameKeepsTheInstalledEntryApart) {
  store_with_secret_tool("installed");
  test::ScopedEnv env;
  env.set("OLV_KEYCHAIN_SERVICE", "corvex-demo");
  EXPECT_EQ(stored(), std::nullopt);
  ASSERT_TRUE(RefreshTokenStore::store("demo").ok());
  EXPECT_EQ(stored(), "demo");
  EXPECT_EQ(run_secret_tool(
                {"secret-tool", "lookup", "service", "corvex-demo", "username", "refresh-token"}),
            "demo");
  EXPECT_EQ(lookup_with_secret_tool(), "installed");
  RefreshTokenStore::erase();
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(lookup_with_secret_tool(), "installed");
  EXPECT_EQ(item_count(), 1);

  // An empty value names none: the entry is the installed one.
  env.set("OLV_KEYCHAIN_SERVICE", "");
  EXPECT_EQ(stored(), "installed");
}

TEST_F(KeychainTest, EraseRemovesTheEntry) {
  ASSERT_TRUE(RefreshTokenStore::store("token").ok());
  RefreshTokenStore::erase();
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(lookup_with_secret_tool().has_value());
}

// An item another tool made with the entry's three attributes but without
// libsecret's schema attribute: ours is not the same item to the service,
// so two match. The one written last counts, and the next store leaves one.
TEST_F(KeychainTest, AnotherToolsItemIsReadAndTheNextStoreLeavesOneItem) {
  store_with_secret_tool("from-secret-tool");
  EXPECT_EQ(stored(), "from-secret-tool");
  ASSERT_TRUE(RefreshTokenStore::store("ours").ok());
  EXPECT_EQ(stored(), "ours");
  EXPECT_EQ(item_count(), 1) << "the other tool's item was written, not joined by a second";

  // Two items after all (as an older client left them): the newer counts.
  sleep_past_the_second();
  ASSERT_EQ(run_secret_tool(
                {"sh", "-c",
                 "printf newer | secret-tool store --label=x service corvex username refresh-token "
                 "target default extra 1"}),
            "");
  EXPECT_EQ(item_count(), 2);
  EXPECT_EQ(stored(), "newer");
  ASSERT_TRUE(RefreshTokenStore::store("ours again").ok());
  EXPECT_EQ(item_count(), 1);
  EXPECT_EQ(stored(), "ours again");
  EXPECT_EQ(lookup_with_secret_tool(), "ours again");
}

// A locked login collection is no answer, not an empty keychain; unlocked,
// the token is there again. The service's own unlock needs a prompt, which
// this session has none of: the test unlocks as the login screen does.
TEST_F(KeychainTest, LockedKeychainIsToldApartFromNoToken) {
  ASSERT_TRUE(RefreshTokenStore::store("token").ok());
  test::lock_login_keyring();
  const auto locked = RefreshTokenStore::load();
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.failure().kind, KeychainError::Kind::kLocked) << locked.error();
  const auto refused = RefreshTokenStore::store("other");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().kind, KeychainError::Kind::kLocked);

  test::unlock_login_keyring();
  EXPECT_EQ(stored(), "token");
}

TEST_F(KeychainTest, LockedEmptyKeychainIsNoAnswerEither) {
  test::lock_login_keyring();
  const auto locked = RefreshTokenStore::load();
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.failure().kind, KeychainError::Kind::kLocked);
  test::unlock_login_keyring();
  EXPECT_EQ(stored(), std::nullopt);
}

}  // namespace
}  // namespace corvex
