// The helper as a system service: how systemd rates the sandbox of its unit,
// and when the package's configure step restarts it. systemd itself does
// not run here: the package script's calls into it go to stand-ins that
// note them, while the helper it asks is the real one.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/helper_fixture.h"
#include "tests/support/helper_standin.h"
#include "tests/support/temp_dir.h"

namespace corvex::test {
namespace {

const std::filesystem::path kPackaging = std::filesystem::path(CORVEX_SOURCE_DIR) / "packaging";

// Standard output and standard error of a shell command, and its status.
std::pair<std::string, int> run_shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {out, -1};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return {out, ::pclose(pipe)};
}

// systemd's own rating of the unit's sandbox, 0 (tight) to 10 (none), read
// offline from the file as shipped; every directive must be one this
// systemd knows and can parse.
TEST(ServiceUnit, SandboxIsRatedAtMostFourAndAHalf) {
  const auto [output, status] = run_shell("systemd-analyze security --offline=yes '" +
                                          (kPackaging / "corvex-helper.service").string() + "'");
  ASSERT_EQ(status, 0) << output;
  constexpr char kOverall[] = "Overall exposure level for corvex-helper.service: ";
  const auto at = output.find(kOverall);
  ASSERT_NE(at, std::string::npos) << output;
  const double exposure = std::stod(output.substr(at + sizeof kOverall - 1));
  EXPECT_LE(exposure, 4.5) << output;
  EXPECT_EQ(output.find("ignoring"), std::string::npos) << output;
}

enum class Helper {
  kNone,    // nothing listens on the socket
  kIdle,    // the helper runs, no tunnel
  kTunnel,  // the helper runs a tunnel
  kSilent,  // something accepts connections on the socket and never answers
};

struct ConfigureCase {
  const char* name;
  std::string previous_version;  // empty on a first installation
  Helper helper;
  std::optional<std::string> invoked;  // the call into deb-systemd-invoke, if any
  friend void PrintTo(const ConfigureCase& c, std::ostream* os) { *os << c.name; }
};

class PackageConfigure : public ::testing::TestWithParam<ConfigureCase> {
 protected:
  PackageConfigure() {
    std::filesystem::create_directories(dir_ / "bin");
    for (const char* tool : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
      const auto path = dir_ / "bin" / tool;
      write_file(path,
                 "#!/bin/sh\nprintf '%s %s\\n' \"${0##*/}\" \"$*\" >>\"$CORVEX_SYSTEMD_LOG\"\n");
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // As when systemd is the init system (this program's own /run/systemd).
    std::filesystem::create_directories(kSystemdRunning);
  }
  ~PackageConfigure() override { std::filesystem::remove(kSystemdRunning); }

  // Runs the package's configure step as dpkg would; returns its exit status.
  int configure(const std::string& previous_version) {
    const auto [output, status] = run_shell(
        "timeout 20 env PATH='" + (dir_ / "bin").string() + ":/usr/bin:/bin' CORVEX_SYSTEMD_LOG='" +
        (dir_ / "log").string() + "' sh '" + (kPackaging / "debian/postinst").string() +
        "' configure '" + previous_version + "'");
    EXPECT_EQ(output, "");
    return status;
  }

  // The calls into deb-systemd-invoke, without the tool's name.
  std::vector<std::string> invoked() const {
    std::vector<std::string> calls;
    std::istringstream log(read_file(dir_ / "log"));
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("deb-systemd-invoke ", 0) == 0) calls.push_back(line.substr(19));
    }
    return calls;
  }

  static constexpr char kSystemdRunning[] = "/run/systemd/system";
  TempDir dir_;
};

TEST_P(PackageConfigure, RestartsTheHelperOnlyWhenNoTunnelRuns) {
  const auto& c = GetParam();
  StandIn stand_in;
  std::optional<HelperProcess> helper;
  UniqueFd tunnel, silent;
  if (c.helper == Helper::kIdle || c.helper == Helper::kTunnel) {
    helper.emplace(HelperEnv{.extra = {stand_in.env_entry()}});
  }
  if (c.helper == Helper::kTunnel) {
    tunnel = connect_unix();
    ASSERT_EQ(send_bytes(tunnel.get(), "{\"cmd\":\"connect\",\"host\":\"gw\"}\n"), 0);
    ASSERT_EQ(LineStream(tunnel.get()).next(), "INFO:   Connected to gateway.");
  }
  if (c.helper == Helper::kSilent) {
    (void)::unlink(protocol::kSocketPath);  // left by an earlier test's helper
    silent.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", protocol::kSocketPath);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent.get(), 4), 0);
  }

  const int status = configure(c.previous_version);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(invoked(),
            c.invoked ? std::vector<std::string>{*c.invoked} : std::vector<std::string>{});
  if (c.helper == Helper::kSilent) (void)::unlink(protocol::kSocketPath);
}

INSTANTIATE_TEST_SUITE_P(
    Postinst, PackageConfigure,
    ::testing::Values(
        ConfigureCase{"first_installation", "", Helper::kNone, "start corvex-helper.service"},
        ConfigureCase{"upgrade_without_tunnel", "0.1.0", Helper::kIdle,
                      "restart corvex-helper.service"},
        ConfigureCase{"upgrade_with_tunnel", "0.1.0", Helper::kTunnel, std::nullopt},
        ConfigureCase{"upgrade_with_helper_stopped", "0.1.0", Helper::kNone, std::nullopt},
        ConfigureCase{"upgrade_with_silent_socket", "0.1.0", Helper::kSilent, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvex::test
