// The updater inside the real corvex program, seen the way a tray host sees
// it: the update item's label read over the session bus, the item clicked
// there. The program's download server is the fixture's local one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/client/update/update_fixture.h"
#include "tests/support/desktop_session.h"
#include "tests/support/desktop_tray.h"
#include "tests/support/private_etc.h"
#include "tests/support/standin_notifications.h"

namespace corvex {
namespace {

using test::read_file;

constexpr std::size_t kUpdateEntry =
    13;  // fourteenth from the top: one hidden above it, below 显示详情…

class TrayUpdate : public test::UpdateFixture {
 protected:
  // Starts corvex with this fixture's server as its download base and its
  // download directory as TMPDIR; returns once the tray is ready. With
  // `organisation`, that is the program's own /etc/corvex/corvex.conf (a
  // bind mount in a mount namespace of its own).
  void start(const std::string& organisation = {}) {
    ASSERT_EQ(::setenv("OLV_DL", base().c_str(), 1), 0);
    ASSERT_EQ(::setenv("TMPDIR", downloads_.c_str(), 1), 0);
    std::vector<std::string> argv{CORVEX_PROGRAM};
    if (!organisation.empty()) {
      std::filesystem::create_directories(dir_ / "etc");
      test::write_file(dir_ / "etc" / "corvex.conf", organisation);
      argv = test::with_private_etc_corvex(dir_ / "etc", {CORVEX_PROGRAM});
    }
    program_ = std::make_unique<test::ChildProcess>(argv, dir_ / "corvex.out", dir_ / "corvex.err");
    tray_ = std::make_unique<test::TrayItemClient>(watcher_.wait_for_item());
    test::wait_until(
        [this] {
          return read_file(dir_ / "corvex.out").find("[corvex] 托盘已就绪\n") != std::string::npos;
        },
        "the tray's readiness line");
  }

  std::string update_label() const { return tray_->menu().at(kUpdateEntry).label; }
  // On failure, says what the item read last and what the program wrote.
  void wait_for_label(const std::string& label) {
    std::string last;
    try {
      test::wait_until([&] { return (last = update_label()) == label; }, "");
    } catch (const std::exception&) {
      ADD_FAILURE() << "the update item reads " << last << ", not " << label
                    << "; the program wrote:\n"
                    << read_file(dir_ / "corvex.out") << read_file(dir_ / "corvex.err");
    }
  }

  test::PrivateDesktopDirs dirs_;
  test::TrayWatcher watcher_;
  std::unique_ptr<test::ChildProcess> program_;
  std::unique_ptr<test::TrayItemClient> tray_;
};

TEST_F(TrayUpdate, StartUpCheckMarksANewRelease) {
  publish("0.1.2");
  start();
  wait_for_label("🔴 升级到 v0.1.2");
  EXPECT_FALSE(installer_ran());  // the automatic check never installs
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"/corvex/latest.json"});
}

TEST_F(TrayUpdate, FailedStartUpCheckOnlyLogs) {
  start();  // the server has no latest.json
  test::wait_until(
      [this] {
        return read_file(dir_ / "corvex.err").find("自动检查更新失败") != std::string::npos;
      },
      "the failure log line");
  EXPECT_EQ(read_file(dir_ / "corvex.err"),
            "[corvex] 自动检查更新失败: HTTP 404 Not Found (" + base() + "/latest.json)\n");
  EXPECT_EQ(update_label(), "检查更新…");
}

// The program trusts only the project's release key, so a package signed by
// any other key (here the fixture's throwaway one) must be refused.
TEST_F(TrayUpdate, ClickRefusesAPackageNotSignedByTheReleaseKey) {
  publish("0.1.2");
  start();
  wait_for_label("🔴 升级到 v0.1.2");

  tray_->click(tray_->menu().at(kUpdateEntry).id);
  wait_for_label("检查更新…(失败)");
  EXPECT_EQ(read_file(dir_ / "corvex.err"),
            "[corvex] 更新失败: 签名校验失败,拒绝安装(包可能被篡改)\n");
  EXPECT_FALSE(installer_ran());
  EXPECT_EQ(download_dir_entries(), std::vector<std::string>{});
  EXPECT_EQ(server_.requests(),
            (std::vector<std::string>{"/corvex/latest.json", "/corvex/latest.json",
                                      "/corvex/corvex_0.1.2_amd64.deb",
                                      "/corvex/corvex_0.1.2_amd64.deb.minisig"}));
  EXPECT_EQ(tray_->menu().at(0).label, "Corvex v0.1.1");  // still running and answering
}

// Under notify the program checks and tells, once, and leaves the
// installing to IT: no download, the notice and the label say who installs,
// and `--status --json` names the policy and the release.
TEST_F(TrayUpdate, NotifyTellsOnceAndDownloadsNothing) {
  test::NotificationServer notifications;
  publish("0.1.2");
  start("[policy]\nupdates = notify\n");
  const std::string told = "Corvex 0.1.2 已发布,将由 IT 或系统更新安装";
  wait_for_label(told);
  ASSERT_TRUE(notifications.wait_for(1, std::chrono::seconds(10)));
  EXPECT_EQ(notifications.received().at(0).body, told);

  tray_->click(tray_->menu().at(kUpdateEntry).id);
  test::wait_until([this] { return server_.requests().size() == 2; }, "the user's check");
  wait_for_label(told);
  const auto status = dir_ / "status.json";
  test::ChildProcess query({CORVEX_PROGRAM, "--status", "--json"}, status, dir_ / "status.err");
  ASSERT_EQ(query.wait(), 0);
  const auto state = nlohmann::json::parse(read_file(status));
  EXPECT_EQ(state["updates"], "notify");
  EXPECT_EQ(state["update_available"], "0.1.2");

  EXPECT_FALSE(installer_ran());
  EXPECT_EQ(server_.requests(),
            (std::vector<std::string>{"/corvex/latest.json", "/corvex/latest.json"}));
  EXPECT_EQ(notifications.received().size(), 1u);
}

}  // namespace
}  // namespace corvex
