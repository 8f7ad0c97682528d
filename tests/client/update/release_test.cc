// The release command end to end: the package it builds from this build's
// programs, its signature and manifest, lintian's verdict, and an update run
// that installs exactly what it published.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "client/update/minisign.h"
#include "tests/client/update/update_fixture.h"
#include "update_defaults.h"

namespace corvex {
namespace {

using test::read_file;
using Lines = std::vector<std::string>;

const std::string kName = std::string("corvex_") + CORVEX_VERSION + "_amd64.deb";

// Standard output of a command (standard error passes through); "" on failure.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return ::pclose(pipe) == 0 ? out : "";
}

Lines lines_of(const std::string& text) {
  std::istringstream in(text);
  Lines lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Release : public test::UpdateFixture {
 protected:
  // Runs the release command on this build's programs with the fixture's
  // release key; returns whether it succeeded.
  bool release(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {std::string(CORVEX_SOURCE_DIR) + "/scripts/release.sh",
                                     "--build-dir", CORVEX_BINARY_DIR, "--out", out_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(release_key_.secret_key_path().string());
    return test::run_quietly(argv);
  }
  std::filesystem::path deb() const { return out_ / kName; }

  std::filesystem::path out_ = dir_ / "dist";
};

TEST_F(Release, BuildsASignedPackageThatLintianAccepts) {
  ASSERT_TRUE(release({"--test-key"}));

  // Every file the package installs.
  Lines files;
  for (const auto& line :
       lines_of(output_of("dpkg-deb --fsys-tarfile '" + deb().string() + "' | tar -t"))) {
    if (!line.ends_with('/')) files.push_back(line);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(
      files,
      (Lines{"./etc/corvex/corvex.conf", "./lib/systemd/system/corvex-helper.service",
             "./usr/bin/corvex", "./usr/libexec/corvex/corvex-install-update",
             "./usr/libexec/corvex/corvex-login-window", "./usr/libexec/corvex/corvex-update-check",
             "./usr/sbin/corvex-helper", "./usr/share/applications/corvex.desktop",
             "./usr/share/doc/corvex/changelog.gz", "./usr/share/doc/corvex/copyright",
             "./usr/share/icons/hicolor/128x128/apps/corvex.png",
             "./usr/share/icons/hicolor/256x256/apps/corvex.png",
             "./usr/share/man/man1/corvex.1.gz", "./usr/share/man/man5/corvex.conf.5.gz",
             "./usr/share/man/man8/corvex-helper.8.gz",
             "./usr/share/polkit-1/actions/com.corvex.install-update.policy"}));

  const auto field = [&](const std::string& name) {
    return output_of("dpkg-deb --field '" + deb().string() + "' " + name);
  };
  EXPECT_EQ(field("Package"), "corvex\n");
  EXPECT_EQ(field("Version"), std::string(CORVEX_VERSION) + "\n");
  EXPECT_EQ(field("Architecture"), "amd64\n");
  const std::string depends = field("Depends");
  for (const char* package :
       {"openfortivpn", "pkexec", "libc6", "libcurl4", "libsodium23", "libgtk-3-0",
        "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1", "libsecret-1-0"}) {
    EXPECT_NE(depends.find(package), std::string::npos) << package << " missing from: " << depends;
  }

  // The unit and the desktop entry go in unchanged; the programs are ELF executables.
  const auto extracted = dir_ / "root";
  ASSERT_TRUE(test::run_quietly({"dpkg-deb", "-x", deb().string(), extracted.string()}));
  EXPECT_EQ(read_file(extracted / "lib/systemd/system/corvex-helper.service"),
            read_file(std::string(CORVEX_SOURCE_DIR) + "/packaging/corvex-helper.service"));
  EXPECT_EQ(read_file(extracted / "usr/share/applications/corvex.desktop"),
            read_file(std::string(CORVEX_SOURCE_DIR) + "/packaging/corvex.desktop"));
  EXPECT_EQ(
      read_file(extracted / "usr/share/polkit-1/actions/com.corvex.install-update.policy"),
      read_file(std::string(CORVEX_SOURCE_DIR) + "/packaging/com.corvex.install-update.policy"));
  // The organisation's settings are a conffile, so that dpkg keeps an
  // administrator's edits over an update.
  EXPECT_EQ(read_file(extracted / "etc/corvex/corvex.conf"),
            read_file(std::string(CORVEX_BINARY_DIR) + "/packaging/corvex.conf"));
  const auto control = dir_ / "control";
  ASSERT_TRUE(test::run_quietly({"dpkg-deb", "-e", deb().string(), control.string()}));
  EXPECT_EQ(read_file(control / "conffiles"), "/etc/corvex/corvex.conf\n");
  for (const char* program :
       {"usr/bin/corvex", "usr/sbin/corvex-helper", "usr/libexec/corvex/corvex-login-window",
        "usr/libexec/corvex/corvex-update-check", "usr/libexec/corvex/corvex-install-update"}) {
    EXPECT_TRUE(read_file(extracted / program)
                    .starts_with("\x7f"
                                 "ELF"))
        << program;
  }
  // The tray finds its companions beside it, as the build tree has them.
  EXPECT_EQ((extracted / "usr/bin" / CORVEX_COMPANION_DIR_FROM_TRAY).lexically_normal(),
            (extracted / "usr/libexec/corvex").lexically_normal());

  // Lintian finds no error (it says nothing about warnings here).
  const std::string lintian =
      output_of("lintian --fail-on error '" + deb().string() + "' 2>/dev/null; echo rc=$?");
  EXPECT_EQ(lintian.find("E: "), std::string::npos) << lintian;
  EXPECT_TRUE(lintian.ends_with("rc=0\n")) << lintian;

  // The signature verifies with the release key, by minisign and by the updater's verifier.
  const std::string signature_path = deb().string() + ".minisig";
  EXPECT_TRUE(test::run_quietly({"minisign", "-V", "-P", release_key_.public_key(), "-m",
                                 deb().string(), "-x", signature_path}));
  const auto key = parse_minisign_public_key(release_key_.public_key());
  const auto signature = parse_minisign_signature(read_file(signature_path));
  ASSERT_TRUE(key.ok() && signature.ok());
  EXPECT_TRUE(verify_minisign(*key, *signature, read_file(deb())).ok());

  const auto manifest = nlohmann::json::parse(read_file(out_ / "latest.json"));
  EXPECT_EQ(manifest["version"], CORVEX_VERSION);
  EXPECT_EQ(manifest["deb"]["url"], std::string(build::kDownloadBase) + "/" + kName);
}

TEST_F(Release, RefusesAKeyTheProgramsDoNotTrust) {
  EXPECT_FALSE(release());
  EXPECT_FALSE(std::filesystem::exists(deb()));
  EXPECT_FALSE(std::filesystem::exists(deb().string() + ".minisig"));
}

TEST_F(Release, UpdaterInstallsWhatTheReleaseCommandPublished) {
  ASSERT_TRUE(release({"--test-key", "--base", base()}));
  for (const std::string& name : {std::string("latest.json"), kName, kName + ".minisig"}) {
    server_.serve("/corvex/" + name, {200, read_file(out_ / name), {}});
  }
  auto s = settings();
  s.program_version = "0.0.9";

  EXPECT_EQ(run_update(s),
            (Lines{"检查更新中…", std::string("已更新到 v") + CORVEX_VERSION + ",重启生效"}));
  EXPECT_EQ(log_, "");
  EXPECT_EQ(read_file(dir_ / "installed.deb"), read_file(deb()));
  EXPECT_NE(read_file(dir_ / "installer-info").find("Package: corvex"), std::string::npos);
}

}  // namespace
}  // namespace corvex
