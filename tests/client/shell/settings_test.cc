/*
 * Checks how two switches, auto_connect and autostart, go from stored text to effective values and
 * back to disk. Table tests cover the steps that need no settings file: paths from the
 * environment, text to switches, stored values plus organisation policy to a result, and switches
 * to text. The fixture tests then point XDG_CONFIG_HOME at a temporary directory and run save and
 * load on real files, including a broken file, blocked paths, a concurrent reader and a narrowed
 * creation mask. The environment has to be set before the first load or save, which is why SetUp
 * does it.
 */
#include "client/shell/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "config/organisation_config.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace corvex {
namespace {

namespace fs = std::filesystem;

// XDG_CONFIG_HOME is used as the base directory itself, while HOME gets .config appended.
// XDG_CONFIG_HOME wins when both are usable.
TEST(ConfigPaths, ResolveFromTheEnvironment) {
  struct Case {
    // nullopt means the variable is absent, which differs from an empty string: without HOME the
    // base is ./.config, with an empty HOME it is .config with no leading dot.
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    const char* settings;
    const char* autostart;
  };
  const Case cases[] = {
      {"/tmp/cfg", "/home/u", "/tmp/cfg/corvex/settings.json", "/tmp/cfg/autostart/corvex.desktop"},
      {std::nullopt, "/home/u", "/home/u/.config/corvex/settings.json",
       "/home/u/.config/autostart/corvex.desktop"},
      {std::nullopt, std::nullopt, "./.config/corvex/settings.json",
       "./.config/autostart/corvex.desktop"},
      // An empty value is still a value: the files land relative to the
      // working directory.
      {"", "/home/u", "corvex/settings.json", "autostart/corvex.desktop"},
      {std::nullopt, "", ".config/corvex/settings.json", ".config/autostart/corvex.desktop"},
      {"/tmp/cfg/", std::nullopt, "/tmp/cfg/corvex/settings.json",
       "/tmp/cfg/autostart/corvex.desktop"},
      // Values that are not UTF-8 count as unset.
      {"/tmp/\xff", "/home/u", "/home/u/.config/corvex/settings.json",
       "/home/u/.config/autostart/corvex.desktop"},
      {std::nullopt, "/home/\xc3", "./.config/corvex/settings.json",
       "./.config/autostart/corvex.desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    // Compared as strings because path equality treats repeated separators as one; only the string
    // shows that /tmp/cfg/ gives no doubled slash.
    EXPECT_EQ(ConfigPaths::settings_file().string(), c.settings);
    EXPECT_EQ(ConfigPaths::autostart_file().string(), c.autostart);
  }
}

// In the array form the first element is auto_connect and the second autostart, and a missing one
// is off. Unknown members are ignored, even when repeated, but a repeated or non-boolean known
// member rejects the whole text.
TEST(SettingsParse, AcceptsObjectsAndShortBooleanArrays) {
  struct Case {
    const char* text;
    Settings expected;
  };
  // Only the two switches are given; the lock flags keep their initial values, since locks come
  // from the policy and not from the text.
  const Settings off{false, false};
  const Case cases[] = {
      {"{\"auto_connect\": true}", {true, false}},
      {"{\"autostart\": true}", {false, true}},
      {"{\"auto_connect\": true, \"autostart\": true}", {true, true}},
      {"{}", off},
      {" \t\r\n{\"autostart\":true}\r\n\t ", {false, true}},
      {"{\"auto_connect\": true, \"volume\": 3}", {true, false}},
      {"{\"auto_connect\": true, \"extra\": {\"autostart\": 1, \"autostart\": 2}, \"x\": [1]}",
       {true, false}},
      {"{\"extra\": 1, \"extra\": 2, \"autostart\": true}", {false, true}},
      {"[]", off},
      {"[true]", {true, false}},
      {"[false, true]", {false, true}},
      {"[true, true]", {true, true}},
      // Everything below falls back to both off, also for a member that was valid.
      {"{\"auto_connect\": true, \"autostart\": \"yes\"}", off},
      {"{\"auto_connect\": true, \"autostart\": null}", off},
      {"{\"auto_connect\": true, \"autostart\": 1}", off},
      {"{\"auto_connect\": true, \"autostart\": {}}", off},
      {"{\"auto_connect\": true, \"auto_connect\": true}", off},
      {"{\"autostart\": true, \"auto_connect\": false, \"autostart\": true}", off},
      {"[true, false, true]", off},
      {"[true, 1]", off},
      {"[[true]]", off},
      {"true", off},
      {"\"auto_connect\"", off},
      {"null", off},
      {"", off},
      {" \n\t ", off},
      {"{\"auto_connect\": true} x", off},
      {"{\"auto_connect\": true}{}", off},
      {"{\"auto_connect\": true", off},    // cut short
      {"{\n  \"auto_connect\": tr", off},  // cut inside a value
      {"{\"auto_connect\": true,}", off},
      {"{\"auto_connect\": True}", off},
      {"{\"auto_connect\": true /* on */}", off},
      {"\xEF\xBB\xBF{\"auto_connect\": true}", off},       // byte order mark
      {"{\"auto_connect\": true, \"x\": \"\xff\"}", off},  // not UTF-8
      {"{\"auto_connect\": true, \"x\": 1e999}", off},
      {"\f{\"auto_connect\": true}", off},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Settings::parse(c.text), c.expected) << c.text;
  }
}

// Which switches the file itself sets, so that the organisation's value
// fills in only for the others.
TEST(SettingsParse, KeepsWhichSwitchesTheTextSets) {
  // Unlike parse, parse_stored keeps "set to false" apart from "not set": {"auto_connect": false}
  // gives false and nullopt, where parse reports plain off for both. A rejected text sets neither
  // switch, even if one member was valid.
  const struct {
    const char* text;
    std::optional<bool> auto_connect, autostart;
  } cases[] = {
      {"{}", std::nullopt, std::nullopt},
      {R"({"auto_connect": false})", false, std::nullopt},
      {R"({"autostart": true, "other": 1})", std::nullopt, true},
      {R"({"auto_connect": true, "autostart": false})", true, false},
      {"[true]", true, std::nullopt},
      {"[false, true]", false, true},
      {"[]", std::nullopt, std::nullopt},
      {R"({"auto_connect": true, "autostart": "yes"})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const StoredSettings stored = Settings::parse_stored(c.text);
    EXPECT_EQ(stored.auto_connect, c.auto_connect) << c.text;
    EXPECT_EQ(stored.autostart, c.autostart) << c.text;
  }
}

// Built-in off, then the organisation's value, then the user's own; a
// locked switch takes the organisation's value (off when it gives none)
// whatever the user stored.
TEST(SettingsResolve, OrganisationPolicyAndLocks) {
  const struct {
    const char* what;
    std::optional<bool> own;
    std::optional<bool> organisation;
    bool locked;
    bool expected;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, false, false},
      {"organisation's default", std::nullopt, true, false, true},
      {"user's own over the default", false, true, false, false},
      {"user's own without a default", true, std::nullopt, false, true},
      {"locked on over the user's off", false, true, true, true},
      {"locked off over the user's on", true, false, true, false},
      {"locked without a value: off", true, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    // Each row is fed to both switches alike, so one table covers both sets of policy fields.
    config::Policy policy;
    policy.automatic = c.organisation;
    policy.automatic_locked = c.locked;
    policy.autostart = c.organisation;
    policy.autostart_locked = c.locked;
    const Settings s = Settings::resolve({.auto_connect = c.own, .autostart = c.own}, policy);
    EXPECT_EQ(s.auto_connect, c.expected) << c.what;
    EXPECT_EQ(s.autostart, c.expected) << c.what;
    EXPECT_EQ(s.auto_connect_locked, c.locked) << c.what;
    EXPECT_EQ(s.autostart_locked, c.locked) << c.what;
  }
  // The two switches are decided apart.
  config::Policy policy;
  // Only auto_connect has a policy here: the locked true beats the user's false, while autostart
  // keeps the user's true and stays unlocked.
  policy.automatic = true;
  policy.automatic_locked = true;
  const Settings s = Settings::resolve({.auto_connect = false, .autostart = true}, policy);
  EXPECT_EQ(s, (Settings{.auto_connect = true, .autostart = true, .auto_connect_locked = true}));
}

TEST(SettingsRender, IsFourLinesWithoutFinalLineFeed) {
  // Compared byte for byte, so member order, the two-space indent and the missing line feed after
  // the brace are all fixed.
  EXPECT_EQ(Settings::render(false, false),
            "{\n  \"auto_connect\": false,\n  \"autostart\": false\n}");
  EXPECT_EQ(Settings::render(true, false),
            "{\n  \"auto_connect\": true,\n  \"autostart\": false\n}");
  EXPECT_EQ(Settings::render(false, true),
            "{\n  \"auto_connect\": false,\n  \"autostart\": true\n}");
  EXPECT_EQ(Settings::render(true, true), "{\n  \"auto_connect\": true,\n  \"autostart\": true\n}");
}

// env_ is declared after dir_ and is therefore destroyed before it.
class SettingsFileTest : public ::testing::Test {
 protected:
  // Without this, save and load would work on the settings of whoever runs the tests.
  void SetUp() override { env_.set("XDG_CONFIG_HOME", dir_.path().string()); }
  fs::path file() const { return dir_ / "corvex" / "settings.json"; }

  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(SettingsFileTest, FirstSaveCreatesTheDirectoryAndTheFile) {
  EXPECT_EQ(Settings::load(), (Settings{false, false}));
  // Loading must not create anything, otherwise the save below would not prove that it makes the
  // directory itself.
  ASSERT_FALSE(fs::exists(dir_ / "corvex"));

  Settings::save(true, false);
  EXPECT_EQ(test::read_file(file()), "{\n  \"auto_connect\": true,\n  \"autostart\": false\n}");
  EXPECT_EQ(Settings::load(), (Settings{true, false}));

  // This save meets an existing file and has to replace it.
  Settings::save(false, true);
  EXPECT_EQ(Settings::load(), (Settings{false, true}));
  // Nothing but the settings file is left behind in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "corvex"), fs::directory_iterator()), 1);
}

TEST_F(SettingsFileTest, CorruptFileReadsAsDefaultsAndIsReplacedOnSave) {
  fs::create_directories(dir_ / "corvex");
  test::write_file(file(), "{\"auto_connect\": tru");
  const Settings before = Settings::load();
  EXPECT_EQ(before, (Settings{false, false}));

  // Changes one switch and passes the other through as loaded, so the broken text's auto_connect
  // ends up stored as false.
  Settings::save(before.auto_connect, true);
  EXPECT_EQ(test::read_file(file()), "{\n  \"auto_connect\": false,\n  \"autostart\": true\n}");
}

TEST_F(SettingsFileTest, UnreadableOrMissingFileReadsAsDefaults) {
  // This creates the parent too, so only the last path component is of the wrong kind.
  fs::create_directories(file());  // a directory where the file should be
  EXPECT_EQ(Settings::load(), (Settings{false, false}));
  Settings::save(true, true);  // cannot replace a directory; must not throw
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(SettingsFileTest, SaveUnderAFileInsteadOfADirectoryIsIgnored) {
  // With a plain file in the parent's place, settings.json can be neither opened nor created below
  // it.
  test::write_file(dir_ / "corvex", "not a directory");
  Settings::save(true, true);
  EXPECT_EQ(test::read_file(dir_ / "corvex"), "not a directory");
  EXPECT_EQ(Settings::load(), (Settings{false, false}));
}

// A reader running while the file is rewritten sees the old or the new
// contents, never a cut file that would read as "both off".
TEST_F(SettingsFileTest, ConcurrentLoadNeverSeesAHalfWrittenFile) {
  // Saved before the writer starts, so that even the first load finds a file. Every version
  // written has auto_connect true, so reading false can only mean a missing or cut file.
  Settings::save(true, true);
  std::thread writer([] {
    for (int i = 0; i < 200; ++i) Settings::save(true, i % 2 == 0);
  });
  int loads = 0;
  for (; loads < 2000; ++loads) {
    // Leaves the loop instead of the test, because destroying a thread that was not joined ends
    // the process.
    if (!Settings::load().auto_connect) break;
  }
  writer.join();
  // A smaller number is the index of the load that failed.
  EXPECT_EQ(loads, 2000);
}

TEST_F(SettingsFileTest, DirectoryAndFileModesFollowTheCreationMask) {
  // The mask belongs to the whole process, so it is put back right after the save. With 027, a
  // directory's 0777 becomes 0750 and a file's 0666 becomes 0640.
  const mode_t old_mask = ::umask(027);
  Settings::save(false, false);
  ::umask(old_mask);
  EXPECT_EQ(fs::status(dir_ / "corvex").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0640));
}

}  // namespace
}  // namespace corvex
