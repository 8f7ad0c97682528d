// The one table of the tray menu's entries: the id a choice carries, the
// label and the place from the top. The tray's menu is built from it, the
// status window's buttons and switches carry the same ids and labels, and
// the menu's handler dispatches on its names. Nothing here touches GTK.
#pragma once

#include <span>
#include <string_view>

#include "client/shell/shell.h"

namespace corvex {

// Every entry but the separators, in the order the menu creates them.
enum class TrayEntry {
  kVersion,
  kUpdate,
  kStatus,  // its label is the status line
  kConnect,
  kDisconnect,
  kReconnect,
  kPortal,  // hidden until a captive portal is seen
  kAuto,
  kAutostart,
  kQuit,
  kDetails,  // the way to the status window
};

struct TrayEntryRow {
  TrayEntry entry = TrayEntry::kVersion;
  // C strings, as the toolkit takes them for ids and labels.
  const char* id = "";
  const char* label = "";  // empty for the status line, whose text the state table holds
  int position = 0;        // from the top; an entry may share its place with one listed before
  MenuEntry::Kind kind = MenuEntry::Kind::kItem;
};

class TrayEntries {
 public:
  // Every row, in the order of TrayEntry.
  static std::span<const TrayEntryRow> rows();
  static const TrayEntryRow& row(TrayEntry entry);
  // The row of a choice's id; null for an id that is no entry's.
  static const TrayEntryRow* find(std::string_view id);
  // The places of the separators between the groups.
  static std::span<const int> separators();
};

}  // namespace corvex
