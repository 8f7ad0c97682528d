// corvex-install-update, the root program an update runs through pkexec:
// what it installs is what it verified itself, on a copy in root's own
// directory, whatever happens to the user's files meanwhile; a release that
// is not newer than the installed one, or not signed by its key, is refused.
#include <fcntl.h>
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
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/unique_fd.h"
#include "client/common/command_process.h"
#include "client/install_update/install.h"
#include "client/update/installer.h"
#include "client/update/package_check.h"
#include "config/organisation_config.h"
#include "tests/client/update/update_fixture.h"
#include "tests/support/private_etc.h"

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

// A tmpfs is mounted as root's own folders are (0755): the programs read
// /etc/corvex only where nobody but root may write.
void mount_or_throw(const char* source, const std::string& target, const char* type,
                    unsigned long flags) {
  const char* data = type != nullptr && std::string_view(type) == "tmpfs" ? "mode=0755" : nullptr;
  if (::mount(source, target.c_str(), type, flags, data) != 0) {
    throw std::runtime_error("cannot mount over " + target +
                             " (needs root and a private mount namespace)");
  }
}

// The machine as the root program sees it, in this test process's own mount
// namespace: a fresh /var/cache (root's copies go there) and an /etc/corvex
// of the test's (the machine's folder only lends the mount point).
class PrivateMachine : public test::UpdateFixture {
 protected:
  PrivateMachine() {
    // Nothing below may reach the machine's own mounts: the process that
    // started this one (ctest, through unshare) sees another namespace.
    if (std::filesystem::read_symlink("/proc/self/ns/mnt") ==
        std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/ns/mnt")) {
      throw std::runtime_error("not in a mount namespace of its own (own-mount-namespace.sh)");
    }
    mount_or_throw("tmpfs", "/var/cache", "tmpfs", MS_NOSUID | MS_NODEV);
    test::lend_etc_corvex();  // the machine's /etc gets no empty folder
    mount_or_throw("tmpfs", config::kConfigDir, "tmpfs", MS_NOSUID | MS_NODEV);
    // The user's download directory, as the tray makes it.
    std::filesystem::create_directories(user_dir_);
    if (::chown(user_dir_.c_str(), kUser, kUser) != 0) throw std::runtime_error("chown");
  }
  ~PrivateMachine() override {
    for (const char* path : {config::kConfigDir, "/var/cache"}) (void)::umount2(path, MNT_DETACH);
  }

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

  // Runs the program as pkexec would, as root, its standard input a pipe
  // that holds the answers a caller would type at dpkg's conffile question
  // ("Z" starts a shell); returns its exit status and keeps its standard
  // output in `output_`, its standard error in `errors_` and what nobody
  // read of its input in `unread_input_`.
  int run_program(const std::vector<std::string>& args) {
    const auto output = dir_ / "program-output";
    const auto errors = dir_ / "program-errors";
    std::vector<std::string> argv = {
        "sh", "-c", "exec \"$0\" \"$@\" >'" + output.string() + "' 2>'" + errors.string() + "'",
        kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    UniqueFd input(fds[0]), answers(fds[1]);
    if (write_all(answers.get(), kCallerAnswers) != 0) throw std::runtime_error("write");
    answers.reset();  // a shell that got the answers would see their end, not hang
    auto process = CommandProcess::start(argv, CommandProcess::Output::kInherit,
                                         UniqueFd(::fcntl(input.get(), F_DUPFD_CLOEXEC, 0)));
    if (!process) throw std::runtime_error(process.error());
    const auto status = process->wait();
    output_ = read_file(output);
    errors_ = read_file(errors);
    unread_input_.clear();
    (void)::fcntl(input.get(), F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(input.get(), buffer, sizeof buffer)) > 0;)
      unread_input_.append(buffer, static_cast<std::size_t>(n));
    if (!status || !WIFEXITED(*status)) throw std::runtime_error("the program did not exit");
    return WEXITSTATUS(*status);
  }

  Lines cache_entries() const {
    Lines names;
    if (!std::filesystem::exists(kInstallCacheDir)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(kInstallCacheDir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::string kCallerAnswers = "Z\ntouch '" + (dir_ / "shell-ran").string() + "'\nexit\nY\nY\nY\n";
  std::filesystem::path user_dir_ = dir_ / "user";
  std::string output_;
  std::string errors_;
  std::string unread_input_;
};

// With stand-ins for apt-get and dpkg-query on their real paths that record
// what root installs and say which corvex is installed.
class RootInstall : public PrivateMachine {
 protected:
  RootInstall() {
    std::filesystem::create_directories(standins_);
    std::filesystem::create_directories(record_);
    write_file(standins_ / "apt-get",
               "#!/bin/sh\n"
               "# Stand-in for apt-get: records what root asked it to install, and how.\n"
               "printf '%s\\n' \"$@\" > '" +
                   (record_ / "apt-args").string() +
                   "'\n"
                   "readlink /proc/$$/fd/0 > '" +
                   (record_ / "apt-stdin").string() +
                   "'\n"
                   "echo \"$$ $(cut -d' ' -f6,7 /proc/$$/stat) $DEBIAN_FRONTEND\" > '" +
                   (record_ / "apt-session").string() +
                   "'\n"
                   "printf 'Unpacking corvex \\033[2J(0.1.2)\\r\\n'\n"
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
  }
  ~RootInstall() override {
    for (const char* path : {"/usr/bin/apt-get", "/usr/bin/dpkg-query"})
      (void)::umount2(path, MNT_DETACH);
  }

  void set_installed(const std::optional<std::string>& version) {
    if (version) write_file(record_ / "installed-version", *version);
  }
  bool apt_ran() const { return std::filesystem::exists(record_ / "apt-args"); }

  std::filesystem::path standins_ = dir_ / "standins";
  std::filesystem::path record_ = dir_ / "record";
};

const std::string kComment012 = "corvex 0.1.2 corvex_0.1.2_amd64.deb";

TEST_F(RootInstall, InstallsItsOwnCopyOfANewerSignedRelease) {
  set_installed("0.1.1");
  const std::string package = build_package("0.1.2");
  const auto [deb, sig] = hand_over(package, sign(dir_ / "corvex_0.1.2_amd64.deb", kComment012));

  EXPECT_EQ(run_program({deb.string(), sig.string()}), 0) << errors_;
  EXPECT_EQ(errors_, "");
  const Lines args = lines_of(read_file(record_ / "apt-args"));
  ASSERT_EQ(args.size(), 7u);
  // dpkg keeps an edited conffile without asking (and puts the package's beside it).
  EXPECT_EQ(Lines(args.begin(), args.end() - 1),
            (Lines{"-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
                   "install", "-y"}));
  // The copy in root's directory, not the user's file.
  const std::filesystem::path copy = args.back();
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

// The caller's standard input (where an answer to dpkg's conffile question
// would come from) is never read; apt-get reads /dev/null, leads a session
// of its own without a terminal, and what it prints reaches the caller as
// text.
TEST_F(RootInstall, AptGetGetsNothingOfTheCaller) {
  set_installed("0.1.1");
  const std::string package = build_package("0.1.2");
  const auto [deb, sig] = hand_over(package, sign(dir_ / "corvex_0.1.2_amd64.deb", kComment012));

  EXPECT_EQ(run_program({deb.string(), sig.string()}), 0) << errors_;
  EXPECT_EQ(unread_input_, kCallerAnswers);
  EXPECT_EQ(read_file(record_ / "apt-stdin"), "/dev/null\n");
  std::istringstream session(read_file(record_ / "apt-session"));
  std::string pid, sid, tty, frontend;
  session >> pid >> sid >> tty >> frontend;
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(tty, "0");
  EXPECT_EQ(frontend, "noninteractive");
  EXPECT_EQ(output_, "[apt-get] Unpacking corvex \\u001b[2J(0.1.2)\n");
}

// Whoever runs the program, an organisation that does not let Corvex update
// itself ("updates = managed", "notify", or the older "false") holds:
// nothing is read, copied or installed.
struct PolicyCase {
  const char* name;
  std::string main_file;
  std::string drop_in;
  bool installs;
  friend void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }
};

class OrganisationPolicy : public RootInstall, public testing::WithParamInterface<PolicyCase> {};

TEST_P(OrganisationPolicy, DecidesWhetherAnythingIsInstalled) {
  const auto& c = GetParam();
  write_file(std::filesystem::path(config::kConfigDir) / config::kMainFile, c.main_file);
  if (!c.drop_in.empty()) {
    const auto drop_ins = std::filesystem::path(config::kConfigDir) / config::kDropInDir;
    std::filesystem::create_directories(drop_ins);
    write_file(drop_ins / "50-fleet.conf", c.drop_in);
  }
  set_installed("0.1.1");
  const std::string package = build_package("0.1.2");
  const auto [deb, sig] = hand_over(package, sign(dir_ / "corvex_0.1.2_amd64.deb", kComment012));

  if (c.installs) {
    EXPECT_EQ(run_program({deb.string(), sig.string()}), 0) << errors_;
    EXPECT_TRUE(apt_ran());
  } else {
    EXPECT_EQ(run_program({deb.string(), sig.string()}), 1);
    EXPECT_EQ(errors_, std::string("[corvex-install-update] ") + kUpdatesManagedText + "\n");
    EXPECT_FALSE(apt_ran());
    EXPECT_FALSE(std::filesystem::exists(kInstallCacheDir));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OrganisationPolicy,
    testing::Values(PolicyCase{"UpdatesOff", "[policy]\nupdates = false\n", "", false},
                    PolicyCase{"UpdatesOffInADropIn", "[policy]\nupdates = true\n",
                               "[policy]\nupdates = false\n", false},
                    PolicyCase{"Managed", "[policy]\nupdates = managed\n", "", false},
                    PolicyCase{"Notify", "[policy]\nupdates = notify\n", "", false},
                    PolicyCase{"UpdatesOn", "[policy]\nupdates = true\n", "", true},
                    PolicyCase{"Self", "[policy]\nupdates = self\n", "", true},
                    PolicyCase{"OnlyOtherPolicies",
                               "[policy]\nautomatic = true\nautomatic-locked = true\n", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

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

// The real apt-get and dpkg, on a package database, an /etc/corvex and
// caches of this test's own: a release whose conffile changed, over a
// conffile the administrator edited. dpkg would ask, and the answer "Z"
// would start a root shell on the caller's terminal; it keeps the
// administrator's file without asking and puts the package's beside it.
class RealApt : public PrivateMachine {
 protected:
  RealApt() {
    for (const char* dir : {"/var/lib/dpkg", "/var/lib/apt", "/var/log"})
      mount_or_throw("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV);
    for (const char* dir : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates",
                            "/var/lib/apt/lists/partial", "/var/cache/apt/archives/partial"})
      std::filesystem::create_directories(dir);
    for (const char* file : {"/var/lib/dpkg/status", "/var/lib/dpkg/available"})
      write_file(file, "");
  }
  ~RealApt() override {
    for (const char* dir : {"/var/log", "/var/lib/apt", "/var/lib/dpkg"})
      (void)::umount2(dir, MNT_DETACH);
  }

  // corvex_<version>_amd64.deb with nothing but its conffile, holding `conf`.
  std::filesystem::path build_with_conffile(const std::string& version, const std::string& conf) {
    const auto tree = dir_ / ("conffile-tree-" + version);
    std::filesystem::create_directories(tree / "DEBIAN");
    std::filesystem::create_directories(tree / "etc/corvex");
    write_file(tree / "DEBIAN/control",
               "Package: corvex\nVersion: " + version +
                   "\nArchitecture: amd64\nMaintainer: Corvex <corvex@corvex.example>\n"
                   "Description: update test package\n");
    write_file(tree / "DEBIAN/conffiles", "/etc/corvex/corvex.conf\n");
    write_file(tree / "etc/corvex/corvex.conf", conf);
    const auto deb = dir_ / ("corvex_" + version + "_amd64.deb");
    if (!test::run_quietly({"dpkg-deb", "--root-owner-group", "--build", tree, deb}))
      throw std::runtime_error("dpkg-deb --build failed");
    return deb;
  }
};

TEST_F(RealApt, ChangedConffileOverAnEditedOneIsKeptWithoutAQuestion) {
  const auto old_release = build_with_conffile("0.1.1", "# corvex 0.1.1\n");
  ASSERT_TRUE(test::run_quietly({"dpkg", "-i", old_release.string()}));
  const auto conf = std::filesystem::path(config::kConfigDir) / config::kMainFile;
  const std::string edited = "# edited by the administrator\n[policy]\nupdates = true\n";
  write_file(conf, edited);
  const auto new_release = build_with_conffile("0.1.2", "# corvex 0.1.2\n");
  const auto [deb, sig] = hand_over(read_file(new_release), sign(new_release, kComment012));

  EXPECT_EQ(run_program({deb.string(), sig.string()}), 0) << errors_ << output_;
  EXPECT_EQ(installed_corvex_version(default_installed_query()), "0.1.2");
  EXPECT_EQ(read_file(conf), edited);
  EXPECT_EQ(read_file(conf.string() + ".dpkg-dist"), "# corvex 0.1.2\n");
  EXPECT_EQ(unread_input_, kCallerAnswers);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "shell-ran"));
  // apt-get's own lines reached the caller, as text.
  EXPECT_NE(output_.find("[apt-get] "), std::string::npos) << output_;
  EXPECT_EQ(output_.find('\x1b'), std::string::npos) << output_;
  EXPECT_EQ(cache_entries(), Lines{});
}

}  // namespace
}  // namespace corvex
