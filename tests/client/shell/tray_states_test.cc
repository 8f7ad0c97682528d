// The tables of the tray's states and menu entries: every status line's
// word, look and place in the man page, no status text of the client
// outside them, and the menu's entries in their places.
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

#include "client/shell/tray_entries.h"
#include "client/shell/tray_view.h"

namespace corvex {
namespace {

TEST(TrayStates, EveryStatusLineTheTrayShowsHasItsWord) {
  using S = TrayStatus;
  struct Case {
    TrayStatus status;
    std::string value;
    std::string text;
    std::string state;
  };
  const Case cases[] = {
      {S::kNotConnected, "", "● 未连接", "disconnected"},
      {S::kSignInNeeded, "", "● 未连接(需先登录一次)", "sign-in-needed"},
      {S::kKeychainLocked, "", "● 钥匙串已锁定", "keychain-locked"},
      {S::kWaitingNetwork, "", "● 等待网络…", "waiting-network"},
      {S::kCaptivePortal, "", "● 此网络需要先登录", "captive-portal"},
      {S::kTrustedNetwork, "", "● 公司网络内,无需 VPN", "trusted-network"},
      {S::kRefreshing, "", "● 刷新登录…", "refreshing"},
      {S::kSigningIn, "", "● 登录中…", "signing-in"},
      {S::kWaitingBrowser, "", "● 等待浏览器登录…", "waiting-browser"},
      {S::kFetchingTicket, "", "● 领票中…", "fetching-ticket"},
      {S::kConnecting, "demo", "● 连接中:demo…", "connecting"},
      {S::kConnected, "demo", "● 已连接:demo", "connected"},
      {S::kConnectedExisting, "", "● 已连接(既有隧道)", "connected-existing"},
      {S::kTunnelMayBeStale, "", "● 隧道可能已失效(重连需管理员密码)", "tunnel-may-be-stale"},
      {S::kReconnectWait, "16", "● 重连中(等 16s)…", "reconnect-wait"},
      {S::kTicketFailed, "", "● 领票失败", "ticket-failed"},
      {S::kSignInFailed, "", "● 登录失败", "sign-in-failed"},
      {S::kSignInRequired, "", "● 需重新登录", "sign-in-required"},
      {S::kDisconnecting, "", "● 断开中…", "disconnecting"},
      {S::kDisconnectFailed, "", "● 断开失败", "disconnect-failed"},
      {S::kReconnectFailed, "", "● 重连失败", "reconnect-failed"},
      {S::kGatewayNotAllowed, "", "● 网关不在组织允许之列", "gateway-not-allowed"},
      {S::kConnectFailed, "网关不可达", "● 连接失败:网关不可达", "connect-failed"},
      {S::kDisconnected, "", "● 已断开", "disconnected"},
  };
  std::set<TrayStatus> listed;
  for (const Case& c : cases) {
    const TrayStateRow& row = TrayStates::row(c.status);
    EXPECT_EQ(row.state, c.state) << c.text;
    EXPECT_EQ(row.has_placeholder, !c.value.empty()) << c.text;
    EXPECT_EQ(TrayStates::text(row, c.value), c.text);
    // The view shows the very text, under its word.
    TrayView view;
    view.show(c.status, c.value);
    EXPECT_EQ(view.status(), c.text);
    EXPECT_EQ(view.state(), c.state) << c.text;
    listed.insert(c.status);
  }
  // Every row is listed above: nothing in the table goes untested.
  EXPECT_EQ(TrayStates::rows().size(), std::size(cases));
  EXPECT_EQ(listed.size(), std::size(cases));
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

// TrayEntries::row finds an entry by its place in the table, and a choice's
// id finds its row; every id is one entry's.
TEST(TrayEntries, RowsAreInTheOrderOfTheirNamesAndIdsFindThem) {
  const auto rows = TrayEntries::rows();
  std::set<std::string> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].entry), i) << rows[i].id;
    EXPECT_EQ(&TrayEntries::row(rows[i].entry), &rows[i]) << rows[i].id;
    EXPECT_EQ(TrayEntries::find(rows[i].id), &rows[i]) << rows[i].id;
    EXPECT_TRUE(ids.insert(rows[i].id).second) << "twice: " << rows[i].id;
  }
  EXPECT_EQ(TrayEntries::row(TrayEntry::kDetails).label, std::string("显示详情…"));
  EXPECT_EQ(TrayEntries::find(""), nullptr) << "a separator's empty id is no choice";
  EXPECT_EQ(TrayEntries::find("Connect"), nullptr);
}

}  // namespace
}  // namespace corvex
