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
#include "client/update/package_check.h"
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
        "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1", "libsecret-1-0", "libnftables1"}) {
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

// A fleet's apt, given only the repository's keyring and sources file: the
// release command's repository, made with a throwaway OpenPGP key and
// served on loopback, is read by the real apt-get with state, cache and
// sources of its own (the machine's apt is neither asked nor changed).
class AptRepository : public Release {
 protected:
  AptRepository() {
    std::filesystem::create_directories(gnupg_);
    std::filesystem::permissions(gnupg_, std::filesystem::perms::owner_all);
    for (const char* sub :
         {"state/lists/partial", "cache/archives/partial", "sources", "trusted", "preferences"}) {
      std::filesystem::create_directories(dir_ / "apt" / sub);
    }
  }
  ~AptRepository() override {
    // The throwaway keyring's agent ends with the test.
    test::run_quietly({"env", "GNUPGHOME=" + gnupg_.string(), "gpgconf", "--kill", "gpg-agent"});
  }

  // A new signing key in the throwaway keyring, exported as `file` (armoured).
  std::filesystem::path make_key(const std::string& name) {
    const std::string gpg = "GNUPGHOME=" + gnupg_.string() + " gpg --batch --quiet ";
    const std::string uid = name + " <" + name + "@corvex.example>";
    const auto file = dir_ / (name + ".asc");
    EXPECT_EQ(output_of(gpg + "--passphrase '' --quick-gen-key '" + uid +
                        "' ed25519 sign never 2>&1 && " + gpg + "--armor --export-secret-keys '" +
                        uid + "' > " + file.string() + " && echo ok"),
              "ok\n");
    return file;
  }

  // Serves every file of the repository under the download base.
  void serve_repository() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(repo_)) {
      if (!entry.is_regular_file()) continue;
      const auto relative = entry.path().lexically_relative(repo_).string();
      server_.serve("/corvex/" + relative, {200, read_file(entry.path()), {}});
    }
  }

  // A machine on which every package corvex depends on is installed, so
  // that apt resolves the install to corvex alone: the first choice of each
  // dependency, at a version above any bound.
  void write_status_with_dependencies() {
    std::string status;
    const std::string depends =
        output_of("dpkg-deb --field '" + deb().string() + "' Depends | tr ',' '\\n'");
    for (const auto& line : lines_of(depends)) {
      std::istringstream words(line.substr(0, line.find('|')));
      std::string package;
      words >> package;
      if (package.empty()) continue;
      status += "Package: " + package.substr(0, package.find(':')) +
                "\nStatus: install ok installed\nVersion: 99:1\nArchitecture: amd64\n"
                "Maintainer: test <test@corvex.example>\nDescription: installed\n\n";
    }
    test::write_file(dir_ / "apt/status", status);
  }

  // Runs an apt program with this test's own folders, the repository's
  // sources file (Signed-By pointing at `keyring`) as its only source;
  // returns its standard output and error, then "rc=<status>".
  std::string apt(const std::string& program, const std::string& arguments,
                  const std::filesystem::path& keyring) {
    std::string sources = read_file(repo_ / "corvex.sources");
    const std::string installed_path = "/usr/share/keyrings/corvex-archive-keyring.gpg";
    sources.replace(sources.find(installed_path), installed_path.size(), keyring.string());
    test::write_file(dir_ / "apt/sources/corvex.sources", sources);
    const auto a = dir_ / "apt";
    const std::string options =
        " -o Dir::State=" + (a / "state").string() +
        " -o Dir::State::status=" + (a / "status").string() +
        " -o Dir::Cache=" + (a / "cache").string() +
        " -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=" + (a / "sources").string() +
        " -o Dir::Etc::Trusted=/dev/null -o Dir::Etc::TrustedParts=" + (a / "trusted").string() +
        " -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=" +
        (a / "preferences").string() +
        " -o Debug::NoLocking=1 -o APT::Sandbox::User=root -o Acquire::Languages=none"
        " -o APT::Get::List-Cleanup=0 ";
    return output_of("LC_ALL=C " + program + options + arguments + " 2>&1; echo rc=$?");
  }

  std::filesystem::path repo_ = dir_ / "repo";
  std::filesystem::path gnupg_ = dir_ / "gnupg";
};

TEST_F(AptRepository, AptUpdatesWithoutWarningOffersAndDownloadsTheRelease) {
  const auto key = make_key("archive");
  // A package of an earlier release already in the pool stays there and listed.
  const std::string older = build_package("0.0.9");
  std::filesystem::create_directories(repo_ / "pool/main/c/corvex");
  test::write_file(repo_ / "pool/main/c/corvex/corvex_0.0.9_amd64.deb", older);
  ASSERT_TRUE(release(
      {"--test-key", "--base", base(), "--apt-repo", repo_.string(), "--apt-key", key.string()}));

  for (const char* file :
       {"dists/stable/main/binary-amd64/Packages", "dists/stable/main/binary-amd64/Packages.gz",
        "dists/stable/InRelease", "dists/stable/Release.gpg"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(repo_ / file)) << file;
  }
  EXPECT_EQ(read_file(repo_ / "pool/main/c/corvex" / kName), read_file(deb()));
  const Lines release_file = lines_of(read_file(repo_ / "dists/stable/Release"));
  for (const char* field : {"Origin: Corvex", "Label: Corvex", "Suite: stable"}) {
    EXPECT_NE(std::find(release_file.begin(), release_file.end(), field), release_file.end())
        << field;
  }
  EXPECT_EQ(read_file(repo_ / "corvex.sources"),
            "Types: deb\nURIs: " + base() +
                "\nSuites: stable\nComponents: main\n"
                "Signed-By: /usr/share/keyrings/corvex-archive-keyring.gpg\n");
  // The keyring is binary, as /usr/share/keyrings wants it.
  EXPECT_FALSE(read_file(repo_ / "corvex-archive-keyring.gpg").starts_with("-----BEGIN"));

  serve_repository();
  write_status_with_dependencies();
  const auto keyring = repo_ / "corvex-archive-keyring.gpg";
  const std::string update = apt("apt-get", "update", keyring);
  EXPECT_TRUE(update.ends_with("rc=0\n")) << update;
  for (const char* complaint : {"W:", "E:", "NO_PUBKEY", "not signed", "GPG error"}) {
    EXPECT_EQ(update.find(complaint), std::string::npos) << complaint << " in:\n" << update;
  }

  const std::string policy = apt("apt-cache", "policy corvex", keyring);
  EXPECT_NE(policy.find(std::string("Candidate: ") + CORVEX_VERSION), std::string::npos) << policy;
  EXPECT_NE(policy.find(" 0.0.9 "), std::string::npos) << "the older release is listed too:\n"
                                                       << policy;

  const std::string download =
      apt("apt-get", "install --download-only --yes --no-install-recommends corvex", keyring);
  EXPECT_TRUE(download.ends_with("rc=0\n")) << download;
  const auto downloaded = dir_ / "apt/cache/archives" / kName;
  ASSERT_TRUE(std::filesystem::exists(downloaded)) << download;
  EXPECT_EQ(read_file(downloaded), read_file(deb()));
  // What apt fetched passes the checks a self-update makes of its package.
  const Status fields = check_package_fields(downloaded, CORVEX_VERSION);
  EXPECT_TRUE(fields.ok()) << fields.error();
}

// The no-warning check above can fail: the same repository read with another
// key's keyring is refused.
TEST_F(AptRepository, AnotherKeyringIsRefused) {
  const auto key = make_key("archive");
  make_key("stranger");
  ASSERT_TRUE(release(
      {"--test-key", "--base", base(), "--apt-repo", repo_.string(), "--apt-key", key.string()}));
  serve_repository();
  test::write_file(dir_ / "apt/status", "");
  const auto stranger_keyring = dir_ / "stranger.gpg";
  ASSERT_EQ(output_of("GNUPGHOME=" + gnupg_.string() + " gpg --batch --export stranger > " +
                      stranger_keyring.string() + " && echo ok"),
            "ok\n");
  const std::string update = apt("apt-get", "update", stranger_keyring);
  EXPECT_NE(update.find("NO_PUBKEY"), std::string::npos) << update;
  EXPECT_EQ(apt("apt-cache", "policy corvex", stranger_keyring)
                .find(std::string("Candidate: ") + CORVEX_VERSION),
            std::string::npos);
}

}  // namespace
}  // namespace corvex
