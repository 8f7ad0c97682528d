// The tray: one icon whose colour shows the connection state and one menu
// with the version, the status line, the connection commands, two switches
// and the update and quit commands.
//
// Built once on the UI thread by the set-up step. Afterwards other parts
// change it only through the posting operations, which may be called
// from any thread, return at once and report nothing: each looks up the
// registered TrayState, takes its own references to the items it needs and
// posts the change to the UI thread. A missing TrayState, a failed post or a
// failed item operation drops the change silently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/shell/settings.h"
#include "client/shell/shell.h"
#include "client/shell/tray_state.h"
#include "client/shell/tray_states.h"
#include "client/shell/tray_view.h"

namespace corvex {

class TrayController {
 public:
  static constexpr std::string_view kIconId = "main";
  static constexpr std::string_view kTooltip = "Corvex";
  // What the icon's tooltip says: the name, then the status line.
  static std::string tooltip(std::string_view status) {
    return std::string(kTooltip) + " " + std::string(status);
  }

  // The menu of the table's entries (TrayEntries) and its separators, with
  // the switches' initial ticks, and the live items for TrayState (the connection flags start
  // false). A switch the organisation locked, and 检查更新… when its updates policy is managed
  // (`updates` false), are greyed out for the life of the process: nothing enables them again.
  struct Built {
    std::shared_ptr<TrayMenu> menu;
    TrayState state;
  };
  static Result<Built> build_menu(const ShellHandle& shell, const Settings& settings,
                                  bool updates = true);
  // The entries build_menu builds, for a desktop of one's own.
  static std::vector<MenuEntry> menu_entries(const Settings& settings, bool updates);

  // Runs on the UI thread with the id of every chosen enabled entry; it
  // holds what the choices act on.
  using MenuHandler = std::function<void(std::string_view item_id)>;

  // The tray icon "main" with the Disconnected image and the menu, whose
  // choices go to `on_choice` (the application passes its menu handler). Called
  // after TrayState is registered.
  static Status create_icon(const ShellHandle& shell, std::shared_ptr<TrayMenu> menu,
                            MenuHandler on_choice);

  // A state of the table (TrayStates): its status text, with `value` in
  // its placeholder, then, when the state has a look of its own, its
  // actions and shield. Every state the tray shows goes through here; the
  // view takes the state itself, with the gateway the attempt uses where
  // the flow names one (TrayView::show).
  static void show(const ShellHandle& shell, TrayStatus status, std::string_view value = {},
                   std::string_view gateway = {});
  // The reconnect wait counting down: its text with `seconds` left, the
  // look left as the wait's start set it.
  static void show_wait(const ShellHandle& shell, unsigned seconds);
  // The actions and then the shield of `look`, the status line left as it
  // is (a flow at work between two texts).
  static void show_look(const ShellHandle& shell, const TrayLook& look);

  // The posting operations of what the tray notes beside its state.
  static void set_update_label(const ShellHandle& shell, std::string text);
  // A newer release that the notify policy leaves to IT, for `--status --json`.
  static void note_update_available(const ShellHandle& shell, std::string version);
  // The company network's beacon answered so (`--status --json`, the diagnostics).
  static void note_beacon(const ShellHandle& shell, BeaconCheck check);
  // A line of the tunnel program's output: the address, DNS servers and
  // interface it names go to the connection's details (TrayView).
  static void note_tunnel_line(const ShellHandle& shell, std::string_view line);
  // The last attempt's failure for the status window and `--status`, or
  // none once the next attempt starts or the user disconnects.
  static void note_failure(const ShellHandle& shell, std::optional<ConnectFailure> failure);
  // Which way the tunnel that just came up has its DNS set.
  static void note_dns_via(const ShellHandle& shell, DnsVia via);
  // Whether the helper keeps IPv6 from leaving beside that tunnel.
  static void note_ipv6_blocked(const ShellHandle& shell, bool blocked);
  // What the flow saw of the network, and a change the network monitor
  // reported (TrayView::note_network_change).
  static void note_network(const ShellHandle& shell, NetworkState state);
  static void note_network_change(const ShellHandle& shell, bool usable, bool portal);
};

}  // namespace corvex
