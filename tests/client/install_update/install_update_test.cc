// corvex-install-update, the root program an update runs through pkexec:
// what it installs is what it verified itself, on a copy in root's own
// directory, whatever happens to the user's files meanwhile; a release that
// is not newer than the installed one, or not signed by its key, is refused.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/install_update/install.h"
#include "client/update/installer.h"
#include "client/update/package_check.h"
#include "tests/client/update/update_fixture.h"

namespace corvex {
namespace {

using test::read_file;
using test::write_file;
using Lines = std::vector<std::string>;

constexpr char kProgram[] = CORVEX_INSTALL_PROGRAM;
constexpr uid_t kUser = 1000;

Lines lines_of(const std::string& text) {
  std::istringstream in(text);
  Lines lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void mount_or_throw(const char* source, const std::string& target, const char* type,
                    unsigned long flags) {
  if (::mount(source, target.c_str(), type, flags, nullptr) != 0) {
    throw std::runtime_error("cannot mount over " + target +
                             " (needs root and a private mount namespace)");
  }
}

// The machine as the root program sees it, in this test process's own mount
// namespace: a fresh /var/cache; apt-get and dpkg-query replaced on their
// real paths by stand-ins that record what root installs and say which
// corvex is installed.
class RootInstall : public test::UpdateFixture {
 protected:
  RootInstall() {
    mount_or_throw("tmpfs", "/var/cache", "tmpfs", MS_NOSUID | MS_NODEV);
    std::filesystem::create_directories(standins_);
    std::filesystem::create_directories(record_);
    write_file(standins_ / "apt-get",
               "#!/bin/sh\n"
               "# Stand-in for apt-get: records what root asked it to install.\n"
               "printf '%s\\n' \"$@\" > '" +
                   (record_ / "apt-args").string() +
                   "'\n"
                   "for last; do :; done\n"
                   "cp \"$last\" '" +
                   (record_ / "apt-installed.deb").string() +
                   "'\n"
                   "stat -c '%u %a' \"$(dirname \"$last\")\" > '" +
                   (record_ / "apt-dir").string() + "'\n");
    write_file(standins_ / "dpkg-query",
               "#!/bin/sh\n"
               "# Stand-in for the package database: the installed corvex, if any.\n"
               "[ -f '" +
                   (record_ / "installed-version").string() +
                   "' ] || exit 1\n"
                   "printf 'installed %s' \"$(cat '" +
                   (record_ / "installed-version").string() + "')\"\n");
    for (const char* name : {"apt-get", "dpkg-query"}) {
      std::filesystem::permissions(standins_ / name, std::filesystem::perms::owner_all);
      mount_or_throw((standins_ / name).c_str(), std::string("/usr/bin/") + name, nullptr, MS_BIND);
    }
    // The user's download directory, as the tray makes it.
    std::filesystem::create_directories(user_dir_);
    if (::chown(user_dir_.c_str(), kUser, kUser) != 0) throw std::runtime_error("chown");
  }
  ~RootInstall() override {
    for (const char* path : {"/usr/bin/apt-get", "/usr/bin/dpkg-query", "/var/cache"})
      (void)::umount2(path, MNT_DETACH);
  }

  void set_installed(const std::optional<std::string>& version) {
    if (version) write_file(record_ / "installed-version", *version);
  }
  bool apt_ran() const { return std::filesystem::exists(record_ / "apt-args"); }

  // The signature of `file` by the tests' release key.
  std::string sign(const std::filesystem::path& file, const std::string& comment) const {
    const auto signature = file.string() + ".minisig";
    if (!test::run_quietly({"minisign", "-S", "-s", CORVEX_TEST_RELEASE_KEY, "-m", file.string(),
                            "-x", signature, "-t", comment})) {
      throw std::runtime_error("minisign -S failed");
    }
    return read_file(signature);
  }

  // Puts package and signature into the user's directory, owned by the user.
  std::pair<std::filesystem::path, std::filesystem::path> hand_over(const std::string& package,
                                                                    const std::string& signature) {
    const auto deb = user_dir_ / "corvex-update.deb";
    const auto sig = user_dir_ / "corvex-update.deb.minisig";
    write_file(deb, package);
    write_file(sig, signature);
    for (const auto& file : {deb, sig}) {
      if (::chown(file.c_str(), kUser, kUser) != 0) throw std::runtime_error("chown");
    }
    return {deb, sig};
  }

  // Runs the program as pkexec would, as root; returns its exit status and
  // keeps its standard error in `errors_`.
  int run_program(const std::vector<std::string>& args) {
    const auto errors = dir_ / "program-errors";
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>'" + errors.string() + "'",
                                     kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto status = run_to_completion(argv);
    errors_ = read_file(errors);
    if (!status || !WIFEXITED(*status)) throw std::runtime_error("the program did not exit");
    return WEXITSTATUS(*status);
  }

  Lines cache_entries() const {
    Lines names;
    for (const auto& entry : std::filesystem::directory_iterator(kInstallCacheDir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::filesystem::path standins_ = dir_ / "standins";
  std::filesystem::path record_ = dir_ / "record";
  std::filesystem::path user_dir_ = dir_ / "user";
  std::string errors_;
};

const std::string kComment012 = "corvex 0.1.2 corvex_0.1.2_amd64.deb";

TEST_F(RootInstall, InstallsItsOwnCopyOfANewerSignedRelease) {
  set_installed("0.1.1");
  const std::string package = build_package("0.1.2");
  const auto [deb, sig] = hand_over(package, sign(dir_ / "corvex_0.1.2_amd64.deb", kComment012));

  EXPECT_EQ(run_program({deb.string(), sig.string()}), 0) << errors_;
  EXPECT_EQ(errors_, "");
  const Lines args = lines_of(read_file(record_ / "apt-args"));
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ((Lines{args[0], args[1]}), (Lines{"install", "-y"}));
  // The copy in root's directory, not the user's file.
  const std::filesystem::path copy = args[2];
  EXPECT_EQ(copy.parent_path().parent_path(), kInstallCacheDir);
  EXPECT_EQ(copy.filename(), "corvex-update.deb");
  EXPECT_EQ(read_file(record_ / "apt-dir"), "0 700\n");
  EXPECT_EQ(read_file(record_ / "apt-installed.deb"), package);
  struct stat cache {};
  ASSERT_EQ(::stat(kInstallCacheDir, &cache), 0);
  EXPECT_EQ(cache.st_uid, 0u);
  EXPECT_EQ(cache.st_mode & 07777, 0700u);
  EXPECT_EQ(cache_entries(), Lines{});  // the copy goes once apt-get is done
}

// Whatever is refused installs nothing and leaves no copy behind.
struct RefusedCase {
  const char* name;
  std::optional<std::string> installed;
  std::string package_version;
  std::string comment;
  bool other_key;
  std::string error;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedRelease : public RootInstall, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRelease, InstallsNothing) {
  const auto& c = GetParam();
  set_installed(c.installed);
  const std::string package = build_package(c.package_version);
  const auto file = dir_ / ("corvex_" + c.package_version + "_amd64.deb");
  std::string signature;
  if (c.other_key) {
    const test::MinisignTool other(dir_.path(), "other");
    signature = other.sign(file, {"-t", c.comment});
  } else {
    signature = sign(file, c.comment);
  }
  const auto [deb, sig] = hand_over(package, signature);

  EXPECT_EQ(run_program({deb.string(), sig.string()}), 1);
  EXPECT_EQ(errors_, "[corvex-install-update] " + c.error + "\n");
  EXPECT_FALSE(apt_ran());
  EXPECT_EQ(cache_entries(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedRelease,
    testing::Values(
        RefusedCase{"SameVersion", "0.1.2", "0.1.2", kComment012, false,
                    "版本 0.1.2 不比已安装的 0.1.2 新,拒绝安装"},
        RefusedCase{"OlderVersion", "0.1.2", "0.1.1", "corvex 0.1.1 corvex_0.1.1_amd64.deb", false,
                    "版本 0.1.1 不比已安装的 0.1.2 新,拒绝安装"},
        RefusedCase{"SignedByAnotherKey", "0.1.1", "0.1.2", kComment012, true, kTamperedText},
        RefusedCase{"SignedForAnotherVersion", "0.1.1", "0.1.3", kComment012, false,
                    "软件包与所提供的版本不符(包内为 corvex 0.1.3,应为 corvex 0.1.2),拒绝安装"},
        RefusedCase{"SignedWithoutNamingTheRelease", "0.1.1", "0.1.2", "corvex 0.1.2", false,
                    "签名未写明所属版本(corvex 0.1.2),拒绝安装"},
        RefusedCase{"NothingInstalled", std::nullopt, "0.1.2", kComment012, false,
                    "本机软件包数据库中没有已安装的 corvex,拒绝安装"}),
    [](const auto& info) { return std::string(info.param.name); });

// Its arguments are the user's: a link or something other than a regular
// file is not read, and neither is a directory.
TEST_F(RootInstall, ReadsOnlyRegularFilesThroughNoLink) {
  set_installed("0.1.1");
  const std::string package = build_package("0.1.2");
  const auto [deb, sig] = hand_over(package, sign(dir_ / "corvex_0.1.2_amd64.deb", kComment012));
  const auto link = user_dir_ / "link.deb";
  std::filesystem::create_symlink(deb, link);
  const auto fifo = user_dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(run_program({link.string(), sig.string()}), 1);
  EXPECT_EQ(errors_, "[corvex-install-update] " + link.string() +
                         ": Too many levels of symbolic links (os error 40)\n");
  EXPECT_EQ(run_program({deb.string(), fifo.string()}), 1);  // would block a reader that waits
  EXPECT_EQ(errors_, "[corvex-install-update] " + fifo.string() + ": 不是普通文件\n");
  EXPECT_EQ(run_program({user_dir_.string(), sig.string()}), 1);
  EXPECT_EQ(errors_, "[corvex-install-update] " + user_dir_.string() + ": 不是普通文件\n");
  EXPECT_EQ(run_program({deb.string()}), 2);
  EXPECT_FALSE(apt_ran());
}

// The whole update: the tray verifies and hands both files over; then,
// while pkexec would wait for a password, another process of the user puts
// its own package in their place. The root program checks its own copy and
// installs nothing; the tray reports the failed installation.
class TrayToRoot : public RootInstall {
 protected:
  UpdaterSettings settings_through(const std::string& before_exec) {
    const auto pkexec = dir_ / "standin-pkexec";
    write_file(pkexec,
               "#!/bin/sh\n"
               "# Stand-in for pkexec: runs the program as root, as pkexec would.\n" +
                   before_exec + "exec \"$@\"\n");
    std::filesystem::permissions(pkexec, std::filesystem::perms::owner_all);
    UpdaterSettings s = settings();
    s.public_key = CORVEX_TEST_RELEASE_PUBLIC_KEY;
    s.installer = {pkexec.string(), kProgram};
    return s;
  }
  std::string publish_signed(const std::string& version) {
    const std::string bytes = build_package(version);
    const std::string name = "corvex_" + version + "_amd64.deb";
    server_.serve("/corvex/" + name, {200, bytes, {}});
    server_.serve("/corvex/" + name + ".minisig",
                  {200, sign(dir_ / name, "corvex " + version + " " + name), {}});
    serve_manifest(R"({"version": ")" + version + R"("})");
    return bytes;
  }
};

TEST_F(TrayToRoot, InstallsWhatTheTrayVerified) {
  set_installed("0.1.1");
  const std::string package = publish_signed("0.1.2");
  EXPECT_EQ(run_update(settings_through("")), (Lines{"检查更新中…", "已更新到 v0.1.2,重启生效"}));
  EXPECT_EQ(log_, "");
  EXPECT_EQ(read_file(record_ / "apt-installed.deb"), package);
  EXPECT_EQ(download_dir_entries(), Lines{});
}

TEST_F(TrayToRoot, PackageSwappedAfterTheTraysCheckInstallsNothing) {
  set_installed("0.1.1");
  publish_signed("0.1.2");
  // Another package of the same name, unsigned: what an attacker would want root to install.
  const auto other = dir_ / "other.deb";
  write_file(other, build_package("0.1.3"));
  const auto settings = settings_through("mv -f '" + other.string() + "' \"$2\"\n");

  EXPECT_EQ(run_update(settings), (Lines{"检查更新中…", "检查更新…(失败)"}));
  EXPECT_EQ(log_, std::string("[corvex-install-update] ") + kTamperedText +
                      "\n[corvex] 更新失败: 安装失败(apt 退出非 0)\n");
  EXPECT_FALSE(std::filesystem::exists(other)) << "the swap did not happen";
  EXPECT_FALSE(apt_ran());
  EXPECT_EQ(cache_entries(), Lines{});
  EXPECT_EQ(download_dir_entries(), Lines{});
}

}  // namespace
}  // namespace corvex
