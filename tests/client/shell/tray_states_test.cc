// The table of the tray's states: every status line's word, look and
// place in the man page, and no status text of the client outside it.
#include "client/shell/tray_states.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace corvex {
namespace {

TEST(TrayStates, EveryStatusLineTheTrayShowsHasItsWord) {
  struct Case {
    std::string text;
    std::string state;
    std::string value;
  };
  const Case cases[] = {
      {"● 未连接", "disconnected", ""},
      {"● 未连接(需先登录一次)", "sign-in-needed", ""},
      {"● 钥匙串已锁定", "keychain-locked", ""},
      {"● 等待网络…", "waiting-network", ""},
      {"● 此网络需要先登录", "captive-portal", ""},
      {"● 公司网络内,无需 VPN", "trusted-network", ""},
      {"● 刷新登录…", "refreshing", ""},
      {"● 登录中…", "signing-in", ""},
      {"● 等待浏览器登录…", "waiting-browser", ""},
      {"● 领票中…", "fetching-ticket", ""},
      {"● 连接中:demo…", "connecting", "demo"},
      {"● 已连接:demo", "connected", "demo"},
      {"● 已连接(既有隧道)", "connected-existing", ""},
      {"● 隧道可能已失效(重连需管理员密码)", "tunnel-may-be-stale", ""},
      {"● 重连中(等 16s)…", "reconnect-wait", "16"},
      {"● 领票失败", "ticket-failed", ""},
      {"● 登录失败", "sign-in-failed", ""},
      {"● 需重新登录", "sign-in-required", ""},
      {"● 断开中…", "disconnecting", ""},
      {"● 断开失败", "disconnect-failed", ""},
      {"● 重连失败", "reconnect-failed", ""},
      {"● 网关不在组织允许之列", "gateway-not-allowed", ""},
      {"● 连接失败:网关不可达", "connect-failed", "网关不可达"},
      {"● 已断开", "disconnected", ""},
  };
  for (const Case& c : cases) {
    const auto match = TrayStates::match(c.text);
    ASSERT_TRUE(match) << c.text;
    EXPECT_EQ(match->row->state, c.state) << c.text;
    EXPECT_EQ(match->value, c.value) << c.text;
    EXPECT_EQ(TrayStates::text(*match->row, match->value), c.text);
  }
  // Every row is listed above: nothing in the table goes untested.
  EXPECT_EQ(TrayStates::rows().size(), std::size(cases));
  EXPECT_FALSE(TrayStates::match("● 已连接:"));
  EXPECT_FALSE(TrayStates::match("已连接:demo"));
  EXPECT_FALSE(TrayStates::match("● something new"));
}

TEST(TrayStates, LooksFollowTheMenusFourCombinations) {
  for (const TrayStateRow& row : TrayStates::rows()) {
    const TrayActions a = row.actions;
    const bool idle = a == TrayActions{true, false, false};
    const bool working = a == TrayActions{false, true, false};
    const bool waiting = a == TrayActions{true, true, false};
    const bool up = a == TrayActions{false, true, true};
    EXPECT_TRUE(idle || working || waiting || up) << row.state;
    EXPECT_EQ(up, row.connected) << row.state;
    EXPECT_EQ(row.icon == TrayIconKind::kConnected, row.connected) << row.state;
    EXPECT_EQ(TrayStates::find(row.state)->state, row.state);
  }
  EXPECT_EQ(TrayStates::find("keychain-locked")->icon, TrayIconKind::kWorking);
  EXPECT_EQ(TrayStates::find("waiting-network")->actions, (TrayActions{true, true, false}));
  EXPECT_EQ(TrayStates::find("nothing"), nullptr);
}

TEST(TrayStates, TheManPageListsEveryStateWord) {
  std::ifstream in(CORVEX_MAN_PAGE);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(page.empty());
  for (const TrayStateRow& row : TrayStates::rows()) {
    EXPECT_NE(page.find("\n" + std::string(row.state) + "\t"), std::string::npos) << row.state;
  }
  EXPECT_NE(page.find("\n" + std::string(TrayStates::kUnknown) + "\t"), std::string::npos);
}

// The status lines live in the table alone: no source of the client outside
// it spells one out (comments may name a line with its placeholder spelled
// out; only code counts). The table's own literals show that the search
// finds them.
TEST(TrayStates, NoStatusLiteralOfTheClientIsOutsideTheTable) {
  const std::regex literal("\"(● [^\"]*)\"");
  std::size_t in_table = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(CORVEX_CLIENT_SOURCES)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cc" && extension != ".h")) continue;
    const bool table = entry.path().filename() == "tray_states.cc";
    std::ifstream in(entry.path());
    std::string source;
    for (std::string line; std::getline(in, line);) {
      const auto first = line.find_first_not_of(' ');
      if (first == std::string::npos || !line.compare(first, 2, "//")) continue;
      source += line + "\n";
    }
    for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it) {
      const std::string text = (*it)[1];
      if (table) {
        ++in_table;
        continue;
      }
      ADD_FAILURE() << entry.path() << ": " << text;
    }
  }
  EXPECT_GE(in_table, TrayStates::rows().size());
}

// TrayStates::row finds a state by its place in the table.
TEST(TrayStates, RowsAreInTheOrderOfTheirNames) {
  const auto rows = TrayStates::rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].id), i) << rows[i].prefix;
    EXPECT_EQ(&TrayStates::row(rows[i].id), &rows[i]) << rows[i].prefix;
  }
  EXPECT_EQ(TrayStates::row(TrayStatus::kDisconnected).prefix, "● 已断开");
}

}  // namespace
}  // namespace corvex
