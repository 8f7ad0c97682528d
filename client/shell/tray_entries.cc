#include "client/shell/tray_entries.h"

namespace corvex {
namespace {

using E = TrayEntry;
using Kind = MenuEntry::Kind;

constexpr TrayEntryRow kRows[] = {
    {.entry = E::kVersion, .id = "version", .label = "Corvex v" CORVEX_VERSION, .position = 1},
    {.entry = E::kUpdate, .id = "update", .label = "检查更新…", .position = 13},
    {.entry = E::kStatus, .id = "status", .label = "", .position = 3},
    {.entry = E::kConnect, .id = "connect", .label = "连接", .position = 5},
    {.entry = E::kDisconnect, .id = "disconnect", .label = "断开", .position = 6},
    {.entry = E::kReconnect, .id = "reconnect", .label = "重连", .position = 7},
    // Right below 重连 (the same place, listed after it).
    {.entry = E::kPortal, .id = "portal", .label = "打开网络登录页…", .position = 7},
    {.entry = E::kAuto,
     .id = "auto",
     .label = "自动连接(开机 + 断线重连)",
     .position = 9,
     .kind = Kind::kCheck},
    {.entry = E::kAutostart,
     .id = "autostart",
     .label = "登录时自启",
     .position = 10,
     .kind = Kind::kCheck},
    {.entry = E::kQuit, .id = "quit", .label = "退出", .position = 14},
    // Added above 检查更新… so that every entry above keeps its place.
    {.entry = E::kDetails, .id = "details", .label = "显示详情…", .position = 12},
};

constexpr int kSeparators[] = {2, 4, 8, 11};

}  // namespace

std::span<const TrayEntryRow> TrayEntries::rows() { return kRows; }

const TrayEntryRow& TrayEntries::row(TrayEntry entry) {
  // The rows are in the order of the enumeration (tray_states_test checks it).
  return kRows[static_cast<std::size_t>(entry)];
}

const TrayEntryRow* TrayEntries::find(std::string_view id) {
  for (const TrayEntryRow& row : kRows) {
    if (id == row.id) return &row;
  }
  return nullptr;
}

std::span<const int> TrayEntries::separators() { return kSeparators; }

}  // namespace corvex
