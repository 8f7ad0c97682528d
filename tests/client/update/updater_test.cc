#include "client/update/updater.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/update/package_check.h"
#include "tests/client/update/update_fixture.h"
#include "tests/support/http_process.h"

namespace corvex {
namespace {

using test::read_file;
using test::write_file;
using Labels = std::vector<std::string>;

constexpr char kTampered[] = "[corvex] 更新失败: 签名校验失败,拒绝安装(包可能被篡改)\n";

class UpdateRun : public test::UpdateFixture {};

// The package and its signature go to the root install program through
// pkexec, which checks them again on its own copy (install_update tests).
TEST_F(UpdateRun, InstallsTheVerifiedPackageThroughPkexecAndRemovesIt) {
  const std::string package = publish("0.1.2");

  EXPECT_EQ(run_update(settings()), (Labels{"检查更新中…", "已更新到 v0.1.2,重启生效"}));
  EXPECT_EQ(log_, "");

  const auto args = installer_args();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], kInstallProgram);
  const std::filesystem::path installed(args[1]);
  EXPECT_EQ(args[2], args[1] + ".minisig");
  // The signature handed on is the release's own, for the package handed on.
  const auto comment = verify_signed_package(release_key_.public_key(),
                                             read_file(dir_ / "installed.minisig"), package);
  ASSERT_TRUE(comment.ok()) << comment.error();
  EXPECT_EQ(*comment, release_comment("0.1.2", "corvex_0.1.2_amd64.deb"));
  EXPECT_EQ(installed.filename(), "corvex-update.deb");
  EXPECT_EQ(installed.parent_path().parent_path(), downloads_);
  EXPECT_TRUE(installed.parent_path().filename().string().starts_with("corvex-update-"));
  EXPECT_EQ(read_file(dir_ / "installer-dir-mode"), "700\n");
  EXPECT_NE(read_file(dir_ / "installer-info").find("Package: corvex"), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "installed.deb"), package);
  EXPECT_EQ(download_dir_entries(), Labels{});  // file and directory gone
  EXPECT_EQ(server_.requests(), (Labels{"/corvex/latest.json", "/corvex/corvex_0.1.2_amd64.deb",
                                        "/corvex/corvex_0.1.2_amd64.deb.minisig"}));
}

TEST_F(UpdateRun, TakesThePackageFromTheManifestUrl) {
  const std::string package = build_package("0.2.0");
  write_file(dir_ / "mirror.deb", package);
  server_.serve("/mirror/corvex.deb", {200, package, {}});
  server_.serve(
      "/mirror/corvex.deb.minisig",
      {200,
       release_key_.sign(dir_ / "mirror.deb", {"-t", release_comment("0.2.0", "corvex.deb")}),
       {}});
  serve_manifest(R"({"version": "0.2.0", "deb": {"url": ")" + server_.url() +
                 R"(/mirror/corvex.deb"}})");

  EXPECT_EQ(run_update(settings()), (Labels{"检查更新中…", "已更新到 v0.2.0,重启生效"}));
  EXPECT_EQ(read_file(dir_ / "installed.deb"), package);
}

// A package server that hands out a mirror's https URL: openssl s_server
// serving the release's files with a certificate made for this test alone.
TEST_F(UpdateRun, FollowsARedirectToHttps) {
  const auto mirror = dir_ / "mirror";
  std::filesystem::create_directories(mirror);
  const std::string package = build_package("0.1.2");
  test::write_file(mirror / "corvex.deb", package);
  release_key_.sign(mirror / "corvex.deb", {"-t", release_comment("0.1.2", "corvex.deb")});
  (void)test::run_program(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string(), "-days", "1",
       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  test::ServerProcess https(
      {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", (dir_ / "cert.pem").string(),
       "-key", (dir_ / "key.pem").string(), "-WWW"},
      mirror);
  const std::string mirror_url = "https://" + https.wait_for_line("ACCEPT ");
  server_.serve("/download/corvex.deb", {302, "", {{"Location", mirror_url + "/corvex.deb"}}});
  server_.serve("/download/corvex.deb.minisig",
                {302, "", {{"Location", mirror_url + "/corvex.deb.minisig"}}});
  serve_manifest(R"({"version": "0.1.2", "deb": {"url": ")" + server_.url() +
                 R"(/download/corvex.deb"}})");
  auto s = settings();
  s.trusted_roots_pem = read_file(dir_ / "cert.pem");

  EXPECT_EQ(run_update(s), (Labels{"检查更新中…", "已更新到 v0.1.2,重启生效"}));
  EXPECT_EQ(log_, "");
  EXPECT_EQ(read_file(dir_ / "installed.deb"), package);
}

TEST_F(UpdateRun, UpToDateDownloadsNothing) {
  publish("0.1.1");
  EXPECT_EQ(run_update(settings()), (Labels{"检查更新中…", "已是最新 v0.1.1"}));
  EXPECT_EQ(log_, "");
  EXPECT_EQ(server_.requests(), Labels{"/corvex/latest.json"});
  EXPECT_FALSE(installer_ran());
}

// After an update the running program is still the old one, the package
// database knows the new one: neither the user's check nor the periodic one
// may offer that release again.
TEST_F(UpdateRun, InstalledReleaseIsNotOfferedAgain) {
  publish("0.1.2");
  EXPECT_EQ(run_update(settings()), (Labels{"检查更新中…", "已更新到 v0.1.2,重启生效"}));
  ASSERT_EQ(installed_version(), "0.1.2") << "the stand-in installer installs with dpkg";

  EXPECT_EQ(run_update(settings()), (Labels{"检查更新中…", "已是最新 v0.1.2"}));
  Labels periodic;
  Updater(settings()).check_automatically([&](std::string text) {
    periodic.push_back(std::move(text));
  });
  EXPECT_EQ(periodic, Labels{});
  EXPECT_EQ(server_.requests(), (Labels{"/corvex/latest.json", "/corvex/corvex_0.1.2_amd64.deb",
                                        "/corvex/corvex_0.1.2_amd64.deb.minisig",
                                        "/corvex/latest.json", "/corvex/latest.json"}));
}

TEST_F(UpdateRun, ReleaseMustBeNewerThanTheRunningAndTheInstalledVersion) {
  struct Case {
    const char* installed;  // "" for none
    const char* offered;
    bool offered_for_install;
  } cases[] = {
      {"", "0.1.2", true},                                   // newer than the running 0.1.1
      {"0.1.0", "0.1.2", true},                              // an older package under a newer build
      {"0.1.3", "0.1.2", false},                             // installed already beyond it
      {"0.1.2", "0.1.2", false}, {"0.1.0", "0.1.1", false},  // not newer than the running one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " / " + c.offered);
    if (*c.installed != '\0') install(c.installed);
    serve_manifest(R"({"version": ")" + std::string(c.offered) + R"("})");
    const auto result = Updater(settings()).check_latest();
    EXPECT_EQ(std::holds_alternative<UpdateAvailable>(result), c.offered_for_install);
    if (const auto* up_to_date = std::get_if<UpToDate>(&result)) {
      EXPECT_EQ(up_to_date->version, std::max(std::string(c.installed), std::string("0.1.1")));
    }
  }
}

TEST_F(UpdateRun, InstallerFailureIsReportedAndTheFileIsGone) {
  publish("0.1.2");
  set_installer_exit(1);  // what pkexec does when the user cancels the dialog, too
  EXPECT_EQ(run_update(settings()), (Labels{"检查更新中…", "检查更新…(失败)"}));
  EXPECT_EQ(log_, "[corvex] 更新失败: 安装失败(apt 退出非 0)\n");
  EXPECT_TRUE(installer_ran());
  EXPECT_EQ(download_dir_entries(), Labels{});
}

TEST_F(UpdateRun, InstallerThatCannotStartIsReportedAndTheFileIsGone) {
  publish("0.1.2");
  auto s = settings();
  s.installer = {(dir_ / "no-such-pkexec").string(), kInstallProgram};
  EXPECT_EQ(run_update(s), (Labels{"检查更新中…", "检查更新…(失败)"}));
  EXPECT_EQ(log_, "[corvex] 更新失败: 安装启动失败: No such file or directory (os error 2)\n");
  EXPECT_EQ(download_dir_entries(), Labels{});
}

TEST_F(UpdateRun, DownloadDirectoryThatCannotBeWrittenIsReported) {
  publish("0.1.2");
  auto s = settings();
  s.download_parent = dir_ / "missing";
  EXPECT_EQ(run_update(s), (Labels{"检查更新中…", "检查更新…(失败)"}));
  EXPECT_EQ(log_, "[corvex] 更新失败: No such file or directory (os error 2)\n");
  EXPECT_FALSE(installer_ran());
}

// Where the organisation turned updates off, whoever asks gets nothing from
// the server: not the user's check (from the menu or the status window),
// not the periodic one; and a policy that turns updates off while a package
// is on its way still keeps it from the installer.
TEST_F(UpdateRun, OrganisationPolicyOffRefusesEveryCheckDownloadAndInstall) {
  publish("0.1.2");
  auto off = settings();
  off.update_policy = [] { return config::UpdatePolicy::kManaged; };
  EXPECT_EQ(run_update(off), Labels{});
  EXPECT_EQ(log_, "[corvex] 更新失败: 更新由组织管理,不检查、不下载也不安装\n");
  Labels periodic;
  Updater(off).check_automatically([&](std::string text) { periodic.push_back(std::move(text)); });
  EXPECT_EQ(periodic, Labels{});
  EXPECT_EQ(server_.requests(), Labels{});

  auto turned_off = settings();
  int asked = 0;
  turned_off.update_policy = [&asked] {
    return ++asked == 1 ? config::UpdatePolicy::kSelf : config::UpdatePolicy::kManaged;
  };
  EXPECT_EQ(run_update(turned_off), (Labels{"检查更新中…", "检查更新…(失败)"}));
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(installer_ran());
  EXPECT_EQ(download_dir_entries(), Labels{});
  EXPECT_EQ(log_, "[corvex] 更新失败: 更新由组织管理,不检查、不下载也不安装\n");
}

// Each policy against a server that has a newer release: what the server
// is asked, what the item says and whether anything reaches the installer.
// Managed asks nothing; notify checks and tells, but never downloads.
struct PolicyCase {
  config::UpdatePolicy policy;
  Labels user_labels;      // the user's pick of 检查更新…
  Labels user_requests;    // what that pick asked of the server
  Labels periodic_labels;  // two automatic checks in a row
  Labels notices;          // the versions told by those two checks
};

class UpdatePolicyRun : public test::UpdateFixture,
                        public testing::WithParamInterface<PolicyCase> {};

TEST_P(UpdatePolicyRun, AsksTheServerOnlyWhatThePolicyAllows) {
  const PolicyCase& c = GetParam();
  publish("0.1.2");
  auto s = settings();
  s.update_policy = [&c] { return c.policy; };

  const Updater updater(s);
  Labels periodic;
  Labels notices;
  for (int round = 0; round < 2; ++round) {
    updater.check_automatically([&](std::string text) { periodic.push_back(std::move(text)); },
                                [&](const std::string& version) { notices.push_back(version); });
  }
  EXPECT_EQ(periodic, c.periodic_labels);
  EXPECT_EQ(notices, c.notices);
  // The automatic checks fetch the manifest only, whatever the policy.
  Labels requests(c.periodic_labels.size(), "/corvex/latest.json");
  EXPECT_EQ(server_.requests(), requests);

  EXPECT_EQ(run_update(s), c.user_labels);
  requests.insert(requests.end(), c.user_requests.begin(), c.user_requests.end());
  EXPECT_EQ(server_.requests(), requests);
  EXPECT_EQ(installer_ran(), c.policy == config::UpdatePolicy::kSelf);
  EXPECT_EQ(download_dir_entries(), Labels{});
}

const std::string kNotify = "Corvex 0.1.2 已发布,将由 IT 或系统更新安装";

INSTANTIATE_TEST_SUITE_P(
    Policies, UpdatePolicyRun,
    testing::Values(PolicyCase{config::UpdatePolicy::kSelf,
                               {"检查更新中…", "已更新到 v0.1.2,重启生效"},
                               {"/corvex/latest.json", "/corvex/corvex_0.1.2_amd64.deb",
                                "/corvex/corvex_0.1.2_amd64.deb.minisig"},
                               {"🔴 升级到 v0.1.2", "🔴 升级到 v0.1.2"},
                               {}},
                    PolicyCase{config::UpdatePolicy::kNotify,
                               {"检查更新中…", kNotify},
                               {"/corvex/latest.json"},
                               {kNotify, kNotify},
                               {"0.1.2"}},
                    PolicyCase{config::UpdatePolicy::kManaged, {}, {}, {}, {}}),
    [](const testing::TestParamInfo<PolicyCase>& info) {
      return std::string(config::update_policy_key(info.param.policy));
    });

// Notify tells of each newer release once, and again of the next one.
TEST_F(UpdateRun, NotifyTellsOfEachNewVersionOnce) {
  auto s = settings();
  s.update_policy = [] { return config::UpdatePolicy::kNotify; };
  const Updater updater(s);
  Labels notices;
  const auto check = [&] {
    updater.check_automatically([](std::string) {},
                                [&](const std::string& version) { notices.push_back(version); });
  };
  publish("0.1.2");
  check();
  check();
  publish("0.1.3");
  check();
  check();
  EXPECT_EQ(notices, (Labels{"0.1.2", "0.1.3"}));
  EXPECT_FALSE(installer_ran());
}

// A file or a link named like the download, planted where downloads go.
class PlantedDownloadName : public test::UpdateFixture, public testing::WithParamInterface<bool> {};

TEST_P(PlantedDownloadName, IsNeitherWrittenNorFollowed) {
  const bool as_link = GetParam();
  const std::string package = publish("0.1.2");
  const auto planted = downloads_ / "corvex-update.deb";
  write_file(dir_ / "victim", "precious");
  if (as_link) {
    std::filesystem::create_symlink(dir_ / "victim", planted);
  } else {
    write_file(planted, "precious");
  }

  EXPECT_EQ(run_update(settings()), (Labels{"检查更新中…", "已更新到 v0.1.2,重启生效"}));
  EXPECT_EQ(read_file(dir_ / "installed.deb"), package);
  EXPECT_NE(installer_args().at(1), planted.string());
  EXPECT_EQ(std::filesystem::is_symlink(planted), as_link);
  EXPECT_EQ(read_file(planted), "precious");
  EXPECT_EQ(read_file(dir_ / "victim"), "precious");
  EXPECT_EQ(download_dir_entries(), Labels{"corvex-update.deb"});
}

INSTANTIATE_TEST_SUITE_P(FileAndLink, PlantedDownloadName, testing::Bool());

// Runs that must end in failure before anything is installed.
struct RefusedCase {
  const char* name;
  std::function<void(test::UpdateFixture&)> spoil;  // after publish("0.1.2")
  std::string log;  // the whole standard error; "<url>" stands for the server's URL
};

class RefusedUpdate : public test::UpdateFixture,
                      public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedUpdate, FailsWithoutWritingOrInstalling) {
  publish("0.1.2");
  GetParam().spoil(*this);
  std::string expected = GetParam().log;
  if (const auto at = expected.find("<url>"); at != std::string::npos)
    expected.replace(at, 5, server_.url());

  EXPECT_EQ(run_update(settings()), (Labels{"检查更新中…", "检查更新…(失败)"}));
  EXPECT_EQ(log_, expected);
  EXPECT_FALSE(installer_ran());
  EXPECT_EQ(download_dir_entries(), Labels{});
}

const std::string kDeb = "/corvex/corvex_0.1.2_amd64.deb";
const std::string kNewRelease =
    test::UpdateFixture::release_comment("0.1.2", "corvex_0.1.2_amd64.deb");

// Serves the fixture's file `name` as the package of the published 0.1.2,
// signed by the release key with the trusted comment `comment`.
void serve_as_new_release(test::UpdateFixture& f, const std::string& name,
                          const std::string& comment) {
  f.server_.serve(kDeb, {200, read_file(f.dir_ / name), {}});
  f.server_.serve(kDeb + ".minisig",
                  {200, f.release_key_.sign(f.dir_ / name, {"-t", comment}), {}});
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedUpdate,
    testing::Values(
        RefusedCase{
            "SignatureMissing",
            [](auto& f) {
              f.server_.serve(kDeb + ".minisig", {404, "<html>404</html>", {}});
            },
            "[corvex] 更新失败: HTTP 404 Not Found (<url>/corvex/corvex_0.1.2_amd64.deb.minisig)\n"},
        RefusedCase{
            "PackageMissing",
            [](auto& f) {
              f.server_.serve(kDeb, {500, "", {}});
            },
            "[corvex] 更新失败: HTTP 500 Internal Server Error (<url>/corvex/corvex_0.1.2_amd64.deb)\n"},
        RefusedCase{"ManifestMissing",
                    [](auto& f) {
                      f.server_.serve("/corvex/latest.json", {404, "", {}});
                    },
                    "[corvex] 更新失败: HTTP 404 Not Found (<url>/corvex/latest.json)\n"},
        RefusedCase{"SignedByAnotherKey",
                    [](auto& f) {
                      const test::MinisignTool other(f.dir_.path(), "other");
                      f.server_.serve(kDeb + ".minisig",
                                      {200, other.sign(f.dir_ / "corvex_0.1.2_amd64.deb"), {}});
                    },
                    kTampered},
        RefusedCase{"OneByteChanged",
                    [](auto& f) {
                      std::string bytes = read_file(f.dir_ / "corvex_0.1.2_amd64.deb");
                      bytes[bytes.size() / 2] ^= 0x20;
                      f.server_.serve(kDeb, {200, bytes, {}});
                    },
                    kTampered},
        RefusedCase{
            "LegacySignature",
            [](auto& f) {
              f.server_.serve(
                  kDeb + ".minisig",
                  {200, f.release_key_.sign(f.dir_ / "corvex_0.1.2_amd64.deb", {"-l"}), {}});
            },
            kTampered},
        RefusedCase{
            "SignedForAnotherVersion",  // a genuine older release offered as the new one
            [](auto& f) {
              f.build_package("0.1.0");
              serve_as_new_release(f, "corvex_0.1.0_amd64.deb",
                                   f.release_comment("0.1.0", "corvex_0.1.0_amd64.deb"));
            },
            "[corvex] 更新失败: 签名所属的版本与所提供的不符(签名为 corvex 0.1.0 corvex_0.1.0_amd64.deb,"
            "应为 corvex 0.1.2 corvex_0.1.2_amd64.deb),拒绝安装\n"},
        RefusedCase{
            "SignedWithoutNamingTheRelease",
            [](auto& f) { serve_as_new_release(f, "corvex_0.1.2_amd64.deb", "corvex 0.1.2"); },
            "[corvex] 更新失败: 签名所属的版本与所提供的不符(签名为 corvex 0.1.2,"
            "应为 corvex 0.1.2 corvex_0.1.2_amd64.deb),拒绝安装\n"},
        RefusedCase{
            "PackageOfAnotherVersion",  // signed as 0.1.2, but the package says 0.1.3
            [](auto& f) {
              f.build_package("0.1.3");
              serve_as_new_release(f, "corvex_0.1.3_amd64.deb", kNewRelease);
            },
            "[corvex] 更新失败: 软件包与所提供的版本不符(包内为 corvex 0.1.3,应为 corvex 0.1.2),拒绝安装\n"},
        RefusedCase{
            "PackageOfAnotherName",
            [](auto& f) {
              f.build_package("0.1.2", "corvex-evil");
              serve_as_new_release(f, "corvex_0.1.2_amd64.deb", kNewRelease);
            },
            "[corvex] 更新失败: 软件包与所提供的版本不符(包内为 corvex-evil 0.1.2,应为 corvex 0.1.2),拒绝安装\n"},
        RefusedCase{"SignedBytesThatAreNoPackage",
                    [](auto& f) {
                      write_file(f.dir_ / "not-a-deb", "just some signed bytes");
                      serve_as_new_release(f, "not-a-deb", kNewRelease);
                    },
                    "[corvex] 更新失败: 无法读取软件包信息: /usr/bin/dpkg-deb: 退出状态 2\n"},
        RefusedCase{
            "HtmlPageAsSignature",
            [](auto& f) {
              f.server_.serve(kDeb + ".minisig",
                              {200, "<!DOCTYPE html>\n<html><body>Moved</body></html>\n", {}});
            },
            "[corvex] 更新失败: 签名解析失败: the first line is not an untrusted comment\n"},
        RefusedCase{
            "RedirectToPlainHttp",  // redirects are followed, but only to https
            [](auto& f) {
              f.server_.serve(kDeb, {302, "", {{"Location", f.server_.url() + "/elsewhere.deb"}}});
            },
            "[corvex] 更新失败: Protocol \"http\" not supported or disabled in libcurl\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvex
