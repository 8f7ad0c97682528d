/*
 * Tests how the updater turns a manifest into a verdict, where it looks for that manifest, and how
 * its periodic loop reports. The checks run against the fixture's HTTP server, whose request log
 * shows exactly what was fetched. Verdicts are flattened to text by one helper so that the table
 * can state them as strings, while the periodic tests record labels and waits in a single list.
 * The environment tests touch no server and must clean up the variable they set.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "client/update/updater.h"
#include "tests/client/update/update_fixture.h"
#include "update_defaults.h"

namespace corvex {
namespace {

using Labels = std::vector<std::string>;

// What a check gave, as one comparable text.
std::string describe(const UpdateCheckResult& result) {
  if (std::holds_alternative<UpToDate>(result)) return "up to date";
  if (const auto* failed = std::get_if<CheckFailed>(&result)) return "failed: " + failed->message;
  // std::get throws if the result holds something else, so a new alternative in the variant fails
  // the test instead of being misread.
  const auto& info = std::get<UpdateAvailable>(result).info;
  return "available " + info.version + " at " + info.package_url;
}

struct ManifestCase {
  const char* name;
  // Sent along with the body: the NotFound row carries a valid newer manifest and must still fail,
  // which shows that the status outranks the content.
  int status;
  std::string body;
  std::string outcome;  // "<base>" stands for the download base; a final "*" for any rest
};

class CheckLatest : public test::UpdateFixture, public testing::WithParamInterface<ManifestCase> {};

TEST_P(CheckLatest, ReadsTheManifest) {
  server_.serve("/corvex/latest.json", {GetParam().status, GetParam().body, {}});
  std::string expected = GetParam().outcome;
  // Filled in at run time because the base is known only once the fixture exists. The 6 is the
  // length of "<base>", and the loop ends only because the base does not contain that marker
  // itself.
  for (auto at = expected.find("<base>"); at != std::string::npos; at = expected.find("<base>")) {
    expected.replace(at, 6, base());
  }
  const std::string got = describe(Updater(settings()).check_latest());
  // Only the text before the star is compared, so the NotJson row does not depend on the detail
  // that follows the prefix.
  if (expected.ends_with('*')) {
    expected.pop_back();
    EXPECT_TRUE(got.starts_with(expected)) << got;
  } else {
    EXPECT_EQ(got, expected);
  }
  // Exactly one request for each row: a 503 is not retried, and finding a newer version does not
  // fetch the package.
  EXPECT_EQ(server_.requests(), Labels{"/corvex/latest.json"});
}

// Expected whenever deb.url is absent or not a string: the address is then built from the base and
// the version. The version goes in as written, so "v0.1.2" gives corvex_v0.1.2_amd64.deb.
const std::string kDefaultPackage = "available 0.1.2 at <base>/corvex_0.1.2_amd64.deb";

INSTANTIATE_TEST_SUITE_P(
    Table, CheckLatest,
    testing::Values(
        ManifestCase{"Newer", 200, R"({"version": "0.1.2"})", kDefaultPackage},
        ManifestCase{"Same", 200, R"({"version": "0.1.1"})", "up to date"},
        ManifestCase{"Older", 200, R"({"version": "0.1.0"})", "up to date"},
        ManifestCase{"TrailingZero", 200, R"({"version": "0.1.1.0"})", "up to date"},
        ManifestCase{"Beta", 200, R"({"version": "0.1.1-beta"})", "up to date"},
        ManifestCase{"LeadingV", 200, R"({"version": "v0.1.2"})",
                     "available v0.1.2 at <base>/corvex_v0.1.2_amd64.deb"},
        ManifestCase{"DebUrl", 200,
                     R"({"version": "0.1.2", "deb": {"url": "https://mirror.example/c.deb"}})",
                     "available 0.1.2 at https://mirror.example/c.deb"},
        ManifestCase{"DebIsText", 200,
                     R"({"version": "0.1.2", "deb": "https://mirror.example/c.deb"})",
                     kDefaultPackage},
        ManifestCase{"DebUrlIsNumber", 200, R"({"version": "0.1.2", "deb": {"url": 7}})",
                     kDefaultPackage},
        ManifestCase{"OtherMembersIgnored", 200, R"({"notes": "x", "version": "0.1.2", "sha": 1})",
                     kDefaultPackage},
        ManifestCase{"VersionIsNumber", 200, R"({"version": 1})", "failed: latest.json 无 version"},
        ManifestCase{"VersionMissing", 200, R"({"deb": {"url": "https://mirror.example/c.deb"}})",
                     "failed: latest.json 无 version"},
        ManifestCase{"NotAnObject", 200, R"(["0.1.2"])", "failed: latest.json 无 version"},
        ManifestCase{"NotJson", 200, "<html>maintenance</html>", "failed: 无法解码响应体: *"},
        ManifestCase{"NotFound", 404, R"({"version": "0.1.2"})",
                     "failed: HTTP 404 Not Found (<base>/latest.json)"},
        ManifestCase{"ServerError", 503, "",
                     "failed: HTTP 503 Service Unavailable (<base>/latest.json)"}),
    [](const auto& info) { return std::string(info.param.name); });

class ManifestUrl : public test::UpdateFixture {};

TEST_F(ManifestUrl, BaseEndingInSlashGivesTwoSlashes) {
  serve_manifest(R"({"version": "0.1.2"})");
  auto s = settings();
  // The base is joined as it stands, without trimming, so the request misses the path the manifest
  // is served at and gets a 404.
  s.download_base = base() + "/";
  EXPECT_EQ(describe(Updater(s).check_latest()),
            "failed: HTTP 404 Not Found (" + base() + "//latest.json)");
  EXPECT_EQ(server_.requests(), Labels{"/corvex//latest.json"});
}

TEST_F(ManifestUrl, UnreachableServerFails) {
  auto s = settings();
  s.download_base = "http://127.0.0.1:1/corvex";  // nothing listens on port 1
  const auto result = Updater(s).check_latest();
  ASSERT_TRUE(std::holds_alternative<CheckFailed>(result));
  // Only a non-empty message is required; its wording is left open.
  EXPECT_NE(std::get<CheckFailed>(result).message, "");
}

// OLV_DL is read at every check; these tests change the process environment
// before any other thread runs.
class DownloadBaseFromEnv : public testing::Test {
 protected:
  // Runs even when an expectation fails, so the variable cannot leak into later tests of the same
  // process.
  ~DownloadBaseFromEnv() override { ::unsetenv("OLV_DL"); }
};

TEST_F(DownloadBaseFromEnv, UsesTheVariableUnlessEmptyOrNotUtf8) {
  ::unsetenv("OLV_DL");
  EXPECT_EQ(Updater::download_base_from_env(), build::kDownloadBase);
  ::setenv("OLV_DL", "", 1);
  // An empty value counts as unset.
  EXPECT_EQ(Updater::download_base_from_env(), build::kDownloadBase);
  ::setenv("OLV_DL", "https://dl.example/\xff", 1);
  // The byte 0xff never occurs in valid UTF-8, so the whole value is dropped for the built-in
  // base.
  EXPECT_EQ(Updater::download_base_from_env(), build::kDownloadBase);
  ::setenv("OLV_DL", "http://127.0.0.1:8080/corvex/", 1);
  // An accepted value comes back unchanged, trailing slash included, hence the double slash in the
  // manifest address below.
  EXPECT_EQ(Updater::download_base_from_env(), "http://127.0.0.1:8080/corvex/");
  EXPECT_EQ(Updater::manifest_url(Updater::download_base_from_env()),
            "http://127.0.0.1:8080/corvex//latest.json");
}

// The fallback test above compares only with the constant, so its shape is checked here. Ending in
// "/corvex" also rules out a trailing slash, which would double the one before latest.json.
TEST(BuiltInDownloadBase, IsHttpsUnderCorvex) {
  const std::string base = build::kDownloadBase;
  EXPECT_TRUE(base.starts_with("https://")) << base;
  EXPECT_TRUE(base.ends_with("/corvex")) << base;
}

class PeriodicCheck : public test::UpdateFixture {
 protected:
  // Runs the periodic loop for `rounds` checks; returns labels and waits as
  // one sequence of events, so their order shows.
  Labels run_rounds(int rounds) {
    Labels events;
    testing::internal::CaptureStderr();
    Updater(settings())
        .run_periodic([&](std::string text) { events.push_back("label " + text); },
                      [&](std::chrono::seconds interval) {
                        events.push_back("wait " + std::to_string(interval.count()));
                        // Returning false ends the loop. With rounds = 2 the first wait leaves 1
                        // and continues, the second leaves 0 and stops: two checks, two waits.
                        return --rounds > 0;
                      });
    log_ = testing::internal::GetCapturedStderr();
    return events;
  }
};

TEST_F(PeriodicCheck, ChecksAtOnceThenEverySixHoursAndMarksANewRelease) {
  serve_manifest(R"({"version": "0.1.2"})");
  // Six hours are 6 * 3600 = 21600 seconds. The label comes before the first wait, and is sent
  // again in the second round though the release is the same.
  EXPECT_EQ(run_rounds(2),
            (Labels{"label 🔴 升级到 v0.1.2", "wait 21600", "label 🔴 升级到 v0.1.2", "wait 21600"}));
  EXPECT_EQ(log_, "");
  EXPECT_EQ(server_.requests(), (Labels{"/corvex/latest.json", "/corvex/latest.json"}));
  EXPECT_FALSE(installer_ran());  // the automatic check never downloads
}

TEST_F(PeriodicCheck, UpToDateChangesNothing) {
  serve_manifest(R"({"version": "0.1.1"})");
  // No label event at all, so whatever the item showed before stays.
  EXPECT_EQ(run_rounds(1), Labels{"wait 21600"});
  EXPECT_EQ(log_, "");
}

TEST_F(PeriodicCheck, FailureIsOnlyLoggedAndTheNextRoundStillRuns) {
  // No manifest is served, so both checks get a 404; neither sends a label nor shortens the wait.
  EXPECT_EQ(run_rounds(2), (Labels{"wait 21600", "wait 21600"}));
  const std::string line =
      "[corvex] 自动检查更新失败: HTTP 404 Not Found (" + base() + "/latest.json)\n";
  // One line for each failed round, with repeats not suppressed.
  EXPECT_EQ(log_, line + line);
}

}  // namespace
}  // namespace corvex
