// The real corvex program in a desktop session of its own, seen and clicked
// the way a tray host does: over the session bus.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/shell/gobject_ptr.h"
#include "tests/support/desktop_session.h"
#include "tests/support/desktop_tray.h"
#include "tests/support/held_bus_name.h"
#include "tests/support/private_etc.h"
#include "tests/support/standin_notifications.h"
#include "tests/support/x_window.h"

namespace corvex {
namespace {

using test::ChildProcess;
using test::MenuNode;
using test::read_file;
using test::wait_until;

std::string settings_text(bool auto_connect, bool autostart) {
  return std::string("{\n  \"auto_connect\": ") + (auto_connect ? "true" : "false") +
         ",\n  \"autostart\": " + (autostart ? "true" : "false") + "\n}";
}

int count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string autostart_entry(const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=corvex\nComment=飞书身份 SSL VPN\nExec=" + exec +
         "\nTryExec=" + exec + "\nIcon=corvex\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// A desktop session with a tray host and a keychain, and corvex running in it.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The periodic update check must not go looking for the real server.
    ASSERT_EQ(::setenv("OLV_DL", "http://127.0.0.1:9/corvex", 1), 0);
  }

  void start(const std::optional<std::string>& settings = std::nullopt,
             const std::vector<std::string>& command = {CORVEX_PROGRAM}) {
    if (settings) {
      std::filesystem::create_directories(dirs_.config() / "corvex");
      test::write_file(dirs_.config() / "corvex" / "settings.json", *settings);
    }
    program_ = std::make_unique<ChildProcess>(command, out_file(), err_file());
    tray_ = std::make_unique<test::TrayItemClient>(watcher_.wait_for_item());
    wait_until([this] { return output().find("[corvex] 托盘已就绪\n") != std::string::npos; },
               "the tray's readiness line");
  }

  std::filesystem::path out_file() const { return dirs_.root() / "corvex.out"; }
  std::filesystem::path err_file() const { return dirs_.root() / "corvex.err"; }
  std::string output() const { return read_file(out_file()); }
  std::string settings_file() const {
    return read_file(dirs_.config() / "corvex" / "settings.json");
  }

  void store_token(const std::string& token) {
    ChildProcess tool(
        {"sh", "-c",
         "printf %s '" + token +
             "' | secret-tool store --label=t service corvex username refresh-token target default"},
        dirs_.root() / "tool.out", dirs_.root() / "tool.err");
    ASSERT_EQ(tool.wait(), 0) << read_file(dirs_.root() / "tool.err");
  }

  bool token_stored() {
    ChildProcess tool({"secret-tool", "lookup", "service", "corvex", "username", "refresh-token"},
                      dirs_.root() / "tool.out", dirs_.root() / "tool.err");
    return tool.wait() == 0;
  }

  // Clicks a check item and waits until the host sees its new tick: the
  // program's handler has run by then, since the tick changes within the
  // same activation.
  void toggle(const std::string& label) {
    const MenuNode before = tray_->entry(label);
    tray_->click(before.id);
    wait_until([&] { return tray_->entry(label).toggle_state != before.toggle_state; },
               "the tick of " + label);
  }

  test::PrivateDesktopDirs dirs_;
  test::Keyring keyring_;
  test::TrayWatcher watcher_;
  std::unique_ptr<ChildProcess> program_;
  std::unique_ptr<test::TrayItemClient> tray_;
};

struct Expected {
  std::string type;
  std::string label;
  bool enabled = true;
  int toggle_state = -1;
  bool visible = true;
};

void expect_menu(const std::vector<MenuNode>& menu, const std::vector<Expected>& expected) {
  ASSERT_EQ(menu.size(), expected.size());
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i + 1));
    EXPECT_EQ(menu[i].visible, expected[i].visible);
    EXPECT_EQ(menu[i].type, expected[i].type);
    if (expected[i].type == "separator") continue;
    EXPECT_EQ(menu[i].label, expected[i].label);
    EXPECT_EQ(menu[i].enabled, expected[i].enabled);
    EXPECT_EQ(menu[i].toggle_type, expected[i].toggle_state < 0 ? "" : "checkmark");
    if (expected[i].toggle_state >= 0) {
      EXPECT_EQ(menu[i].toggle_state, expected[i].toggle_state);
    }
  }
}

std::vector<Expected> expected_menu(const std::string& status, bool auto_connect, bool autostart) {
  return {
      {"standard", "Corvex v0.1.1", false},
      {"separator", ""},
      {"standard", status, false},
      {"separator", ""},
      {"standard", "连接", true},
      {"standard", "断开", false},
      {"standard", "重连", false},
      // Shown only behind a captive portal.
      {"standard", "打开网络登录页…", true, -1, false},
      {"separator", ""},
      {"standard", "自动连接(开机 + 断线重连)", true, auto_connect ? 1 : 0},
      {"standard", "登录时自启", true, autostart ? 1 : 0},
      {"separator", ""},
      {"standard", "显示详情…", true},
      {"standard", "检查更新…", true},
      {"standard", "退出", true},
  };
}

struct StartCase {
  const char* name;
  std::optional<std::string> settings;
  bool auto_connect;
  bool autostart;
  std::string status;
  std::string log_line;  // written at start-up after the readiness line, if any
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class TrayStartTest : public TrayTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(TrayStartTest, MenuShowsTheSettingsAndTheGreyShield) {
  const StartCase& c = GetParam();
  start(c.settings);
  if (!c.log_line.empty()) {
    wait_until([&] { return output().find(c.log_line) != std::string::npos; }, c.log_line);
  }
  wait_until([&] { return tray_->menu().size() == 15 && tray_->menu()[2].label == c.status; },
             "the status line");
  expect_menu(tray_->menu(), expected_menu(c.status, c.auto_connect, c.autostart));
  // Hosts show the title as the icon's tooltip: it carries the status line.
  EXPECT_EQ(tray_->property("Title"), "Corvex " + c.status);
  EXPECT_EQ(tray_->property("Status"), "Active");

  // The host loads the icon by name from the item's theme path.
  const std::string icon =
      tray_->property("IconThemePath") + "/" + tray_->property("IconName") + ".png";
  GObjectPtr<GdkPixbuf> shown(gdk_pixbuf_new_from_file(icon.c_str(), nullptr));
  GObjectPtr<GdkPixbuf> grey(
      gdk_pixbuf_new_from_file(CORVEX_ICON_DIR "/tray-disconnected.png", nullptr));
  ASSERT_TRUE(shown) << icon;
  ASSERT_TRUE(grey);
  ASSERT_EQ(gdk_pixbuf_get_width(shown.get()), 128);
  ASSERT_EQ(gdk_pixbuf_get_height(shown.get()), 128);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(shown.get()), 4);
  const gsize size = gdk_pixbuf_get_byte_length(grey.get());
  ASSERT_EQ(gdk_pixbuf_get_byte_length(shown.get()), size);
  EXPECT_EQ(
      std::string_view(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(shown.get())), size),
      std::string_view(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(grey.get())), size));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TrayStartTest,
    ::testing::Values(
        StartCase{"NoFile", std::nullopt, false, false, "● 未连接", ""},
        StartCase{"AutostartOnly", R"({"autostart": true})", false, true, "● 未连接", ""},
        StartCase{"AutoWithoutToken", settings_text(true, false), true, false,
                  "● 未连接(需先登录一次)",
                  "[corvex] 自动模式但钥匙串无 refresh → 需先手动登录一次(勾着自动连接)\n"},
        StartCase{"Corrupt", "{\"auto_connect\": true, \"auto_connect\": true}", false, false,
                  "● 未连接", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayTest, AutomaticModeWithAStoredTokenStartsConnecting) {
  store_token("stored-refresh");
  start(settings_text(true, false));
  wait_until(
      [&] {
        return output().find("[corvex] 自动模式 + 钥匙串有 refresh → 启动自动连接\n") !=
               std::string::npos;
      },
      "the automatic start line");
  EXPECT_EQ(count(output(), "[corvex] 自动模式但钥匙串无 refresh"), 0);
}

TEST_F(TrayTest, SwitchesWriteSettingsAndAutostartEntryAndUntickingAutoErasesTheToken) {
  store_token("stored-refresh");
  start();

  toggle("自动连接(开机 + 断线重连)");
  EXPECT_EQ(settings_file(), settings_text(true, false));
  EXPECT_TRUE(token_stored()) << "ticking keeps the stored sign-in";

  toggle("登录时自启");
  EXPECT_EQ(settings_file(), settings_text(true, true));
  const std::string exec =
      std::filesystem::canonical("/proc/" + std::to_string(program_->pid()) + "/exe");
  EXPECT_EQ(read_file(dirs_.config() / "autostart" / "corvex.desktop"), autostart_entry(exec));

  toggle("自动连接(开机 + 断线重连)");
  EXPECT_EQ(settings_file(), settings_text(false, true));
  EXPECT_FALSE(token_stored()) << "unticking forgets the stored sign-in";

  toggle("登录时自启");
  EXPECT_EQ(settings_file(), settings_text(false, false));
  EXPECT_FALSE(std::filesystem::exists(dirs_.config() / "autostart" / "corvex.desktop"));
}

// A package update replaces the program file under the running program; the
// entry written afterwards must still start the program at that path.
TEST_F(TrayTest, AutostartEntryAfterTheProgramFileWasReplacedNamesThePath) {
  const auto bin = dirs_.root() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(CORVEX_PROGRAM, bin / "corvex");
  start(std::nullopt, {(bin / "corvex").string()});

  std::filesystem::copy_file(CORVEX_PROGRAM, bin / "corvex.new");
  std::filesystem::rename(bin / "corvex.new", bin / "corvex");
  ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(program_->pid()) + "/exe"),
            (bin / "corvex").string() + " (deleted)");

  toggle("登录时自启");
  EXPECT_EQ(read_file(dirs_.config() / "autostart" / "corvex.desktop"),
            autostart_entry((bin / "corvex").string()));
}

// The organisation's /etc/corvex as the program alone sees it: the program
// runs in a mount namespace of its own, where a folder of the test's is
// bound onto /etc/corvex (private_etc.h; the machine's /etc stays as it is).
class ManagedTrayTest : public TrayTest {
 protected:
  void start_managed(const std::string& organisation, const std::optional<std::string>& settings) {
    std::filesystem::create_directories(dirs_.root() / "etc");
    test::write_file(dirs_.root() / "etc" / "corvex.conf", organisation);
    start(settings, test::with_private_etc_corvex(dirs_.root() / "etc", {CORVEX_PROGRAM}));
  }
};

// Locked switches show the organisation's value whatever settings.json says
// and cannot be clicked; with updates off 检查更新… is greyed out; the login
// entry follows the locked 登录时自启.
TEST_F(ManagedTrayTest, LockedSwitchesAndUpdatesOffAreGreyedOut) {
  std::filesystem::create_directories(dirs_.config() / "autostart");
  test::write_file(dirs_.config() / "autostart" / "corvex.desktop",
                   autostart_entry("/usr/bin/corvex"));
  start_managed(
      "[policy]\nautomatic = true\nautomatic-locked = true\nautostart-locked = true\nupdates = false\n",
      settings_text(false, true));
  const std::string status = "● 未连接(需先登录一次)";
  wait_until([&] { return tray_->menu().size() == 15 && tray_->menu()[2].label == status; },
             "the status line");
  auto expected = expected_menu(status, true, false);
  expected[9].enabled = false;   // 自动连接: locked on over the user's off
  expected[10].enabled = false;  // 登录时自启: locked, off (no value given) over the user's on
  expected[13].enabled = false;  // 检查更新…
  expect_menu(tray_->menu(), expected);
  EXPECT_FALSE(std::filesystem::exists(dirs_.config() / "autostart" / "corvex.desktop"));

  // A click on a greyed-out item changes nothing (a host may still send one).
  tray_->click(tray_->entry("自动连接(开机 + 断线重连)").id);
  tray_->click(tray_->entry("检查更新…").id);
  EXPECT_EQ(tray_->entry("自动连接(开机 + 断线重连)").toggle_state, 1);
  EXPECT_EQ(tray_->entry("检查更新…").label, "检查更新…");
  EXPECT_EQ(settings_file(), settings_text(false, true));
}

// A change of /etc/corvex applies while the tray runs: a lock greys the
// switch out with the organisation's value, lifting it gives the user's own
// choice back (settings.json is never touched), the updates policy greys
// 检查更新… out and in; an unusable value is logged once per change of its
// file, however often the others change.
TEST_F(ManagedTrayTest, PolicyChangesApplyWhileTheTrayRuns) {
  const auto etc = dirs_.root() / "etc";
  start_managed("[policy]\nupdates = managed\n", settings_text(false, false));
  const auto entry = [this](const std::string& label) { return tray_->entry(label); };
  wait_until([&] { return tray_->menu().size() == 15; }, "the menu");
  ASSERT_FALSE(entry("检查更新…").enabled);

  struct Step {
    const char* what;
    std::string main;                    // corvex.conf
    std::optional<std::string> drop_in;  // corvex.conf.d/50-site.conf
    bool auto_enabled;
    int auto_tick;
    bool update_enabled;
    const char* updates;  // as `corvex --status --json` names the policy
  };
  const Step steps[] = {
      {"locked on, updates self",
       "[policy]\nautomatic = true\nautomatic-locked = true\nupdates = self\n", std::nullopt, false,
       1, true, "self"},
      {"an unusable drop-in beside it",
       "[policy]\nautomatic = true\nautomatic-locked = true\nupdates = self\n",
       "[policy]\nautostart-locked = maybe\n", false, 1, true, "self"},
      {"the lock lifted, the drop-in as it was", "[policy]\nupdates = notify\n", std::nullopt, true,
       0, true, "notify"},
      {"managed again", "[policy]\nupdates = managed\n", std::nullopt, true, 0, false, "managed"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.drop_in) {
      std::filesystem::create_directories(etc / "corvex.conf.d");
      test::write_file(etc / "corvex.conf.d" / "50-site.conf", *step.drop_in);
    }
    test::write_file(etc / "corvex.conf", step.main);
    wait_until(
        [&] {
          const MenuNode automatic = entry("自动连接(开机 + 断线重连)");
          return automatic.enabled == step.auto_enabled &&
                 automatic.toggle_state == step.auto_tick &&
                 entry("检查更新…").enabled == step.update_enabled;
        },
        std::string("the menu after: ") + step.what);
    EXPECT_EQ(settings_file(), settings_text(false, false));
    ChildProcess status({CORVEX_PROGRAM, "--status", "--json"}, dirs_.root() / "status.out",
                        dirs_.root() / "status.err");
    ASSERT_EQ(status.wait(), 0) << read_file(dirs_.root() / "status.err");
    EXPECT_NE(read_file(dirs_.root() / "status.out")
                  .find(std::string("\"updates\":\"") + step.updates + "\""),
              std::string::npos)
        << read_file(dirs_.root() / "status.out");
  }
  // Exports read the files again: the problem is not said again, and the
  // report names where the policy in force came from.
  for (int round = 1; round <= 2; ++round) {
    const auto report = dirs_.root() / ("diagnostics-" + std::to_string(round) + ".txt");
    ChildProcess exported({CORVEX_PROGRAM, "--diagnostics", report.string()},
                          dirs_.root() / "export.out", dirs_.root() / "export.err");
    ASSERT_EQ(exported.wait(), 0) << read_file(dirs_.root() / "export.err");
    const std::string text = read_file(report);
    for (
        const char* line :
        {"[policy] updates: managed(文件 /etc/corvex/corvex.conf)\n",
         "  /etc/corvex/corvex.conf.d/50-site.conf\n",
         "  配置文件 /etc/corvex/corvex.conf.d/50-site.conf: [policy] autostart-locked 不是 true 或 "
         "false\n",
         "auto_connect: false(用户设定,settings.json)\n", "托盘显示图标: 是\n"}) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
  }
  EXPECT_EQ(count(read_file(err_file()),
                  "[corvex] 配置文件 /etc/corvex/corvex.conf.d/50-site.conf: [policy] "
                  "autostart-locked 不是 true 或 false\n"),
            1)
      << read_file(err_file());
  // The user's own choice still works once the switch is free again.
  toggle("自动连接(开机 + 断线重连)");
  EXPECT_EQ(settings_file(), settings_text(true, false));
}

// Unlocked, the organisation's values are defaults for a user who has not
// set the switch; the user's own choice wins; a value that cannot be used is
// logged with its file, group and key, and the rest applies.
TEST_F(ManagedTrayTest, OrganisationDefaultsApplyWhereTheUserHasNotChosen) {
  start_managed("[policy]\nautomatic = yes\nautostart = true\n", R"({"auto_connect": false})");
  wait_until([&] { return tray_->menu().size() == 15; }, "the menu");
  expect_menu(tray_->menu(), expected_menu("● 未连接", false, true));
  wait_until(
      [&] {
        return read_file(err_file())
                   .find(
                       "[corvex] 配置文件 /etc/corvex/corvex.conf: [policy] automatic 不是 true 或 false\n") !=
               std::string::npos;
      },
      "the log line of the unusable value");
  // The login entry follows the switch as the organisation sets it.
  const std::string exec =
      std::filesystem::canonical("/proc/" + std::to_string(program_->pid()) + "/exe");
  EXPECT_EQ(read_file(dirs_.config() / "autostart" / "corvex.desktop"), autostart_entry(exec));

  toggle("登录时自启");
  EXPECT_EQ(settings_file(), settings_text(false, false));
  EXPECT_FALSE(std::filesystem::exists(dirs_.config() / "autostart" / "corvex.desktop"));
}

// With a tray, 显示详情… is the way to the status window; closing it there
// says nothing, since the shield stays in sight.
TEST_F(TrayTest, ShowDetailsOpensTheStatusWindowAndItsCloseIsNoNotice) {
  test::NotificationServer notices;
  start();
  EXPECT_EQ(test::find_window("Corvex"), "");
  tray_->click(tray_->entry("显示详情…").id);
  wait_until([] { return !test::find_window("Corvex").empty(); }, "the status window");
  test::close_window(test::find_window("Corvex"));
  wait_until([] { return test::find_window("Corvex").empty(); }, "the window to hide");
  tray_->click(tray_->entry("显示详情…").id);
  wait_until([] { return !test::find_window("Corvex").empty(); }, "the status window again");
  EXPECT_TRUE(notices.received().empty());
  EXPECT_TRUE(program_->running());
}

TEST_F(TrayTest, LaterStartsHandOverAndQuitEndsWithStatusZero) {
  start();
  for (int start_count = 1; start_count <= 2; ++start_count) {
    const auto dir = dirs_.root() / ("second-" + std::to_string(start_count));
    std::filesystem::create_directories(dir);
    ChildProcess second({CORVEX_PROGRAM}, dir / "out", dir / "err");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(read_file(dir / "out"), "");
    EXPECT_EQ(count(output(), "[corvex] 已有实例在运行,显示状态窗口\n"), start_count);
  }
  EXPECT_EQ(count(output(), "[corvex] 托盘已就绪\n"), 1);

  tray_->click(tray_->entry("退出").id);
  EXPECT_EQ(program_->wait(), 0) << read_file(err_file());
}

// A later start from a terminal without a display (say, over ssh into the
// session) has nothing to show and only hands over.
TEST_F(TrayTest, LaterStartWithoutADisplayHandsOver) {
  start();
  const char* display = ::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  const std::string saved = display;
  ASSERT_EQ(::unsetenv("DISPLAY"), 0);
  const auto dir = dirs_.root() / "second";
  std::filesystem::create_directories(dir);
  ChildProcess second({CORVEX_PROGRAM}, dir / "out", dir / "err");
  const int status = second.wait();
  ASSERT_EQ(::setenv("DISPLAY", saved.c_str(), 1), 0);
  EXPECT_EQ(status, 0) << read_file(dir / "err");
  EXPECT_EQ(read_file(dir / "err"), "");
  wait_until([&] { return count(output(), "[corvex] 已有实例在运行,显示状态窗口\n") == 1; },
             "the running instance's line");
}

// A session with no desktop behind it (a bare window manager, this test's
// Xvfb) may have xdg-desktop-portal installed, which then answers late or
// never. The tray's start and its status window ask nothing of it: the item
// comes and the window opens while a portal holds every call it gets.
TEST_F(TrayTest, StartAndStatusWindowAskNothingOfADesktopPortalThatNeverAnswers) {
  const test::HeldBusName portal("org.freedesktop.portal.Desktop");
  start();
  const auto dir = dirs_.root() / "second";
  std::filesystem::create_directories(dir);
  ChildProcess second({CORVEX_PROGRAM}, dir / "out", dir / "err");
  EXPECT_EQ(second.wait(), 0) << read_file(dir / "err");
  wait_until([] { return !test::find_window("Corvex").empty(); }, "the status window");
  EXPECT_EQ(tray_->entry("连接").enabled, true);
  const std::vector<std::string> none;
  EXPECT_EQ(portal.calls(), none);
}

struct FailureCase {
  const char* name;
  const char* variable;  // changed for the program only
  const char* value;     // null: unset
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartFailureTest : public TrayTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailureTest, SetUpFailureEndsTheProgramWithItsMessageAndNoIcon) {
  const FailureCase& c = GetParam();
  if (c.value) {
    ASSERT_EQ(::setenv(c.variable, c.value, 1), 0);
  } else {
    ASSERT_EQ(::unsetenv(c.variable), 0);
  }
  ChildProcess program({CORVEX_PROGRAM}, out_file(), err_file());
  EXPECT_NE(program.wait(), 0);
  EXPECT_EQ(read_file(err_file()).rfind("构建 corvex 失败: " + c.message, 0), 0u)
      << read_file(err_file());
  EXPECT_EQ(output().find("托盘已就绪"), std::string::npos);
  EXPECT_EQ(watcher_.registered_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartFailureTest,
                         ::testing::Values(FailureCase{"NoDisplay", "DISPLAY", nullptr,
                                                       "无法打开显示"},
                                           // The tray icon's images cannot be written for the host.
                                           FailureCase{"NoIconDirectory", "XDG_RUNTIME_DIR",
                                                       "/dev/null/runtime", "无法创建图标目录"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvex
