#include "client/shell/tray.h"

#include <string>
#include <utility>
#include <vector>

#include "client/common/log.h"
#include "client/shell/tray_entries.h"
#include "client/shell/tray_view.h"

namespace corvex {
namespace {

// Every change of the status line goes to the log, so that the diagnostics
// show the road an attempt took; a wait that only counts down is one change.
void log_status_change(const TrayView& view, const TrayStateRow& row, const std::string& text) {
  if (text == view.status()) return;
  if (view.row() == &row && row.id == TrayStatus::kReconnectWait) return;
  log_info("状态: " + text);
}

using Kind = MenuEntry::Kind;

// Posts `change` with its own reference to one item of the registered state.
template <class Change>
void post_item_change(const ShellHandle& shell, std::shared_ptr<MenuItem> TrayState::*member,
                      Change change) {
  const auto state = shell.tray_state();
  if (!state) return;
  (void)shell.post([item = (*state).*member, change = std::move(change)] {
    if (item) change(*item);
  });
}

// The view changes right after the menu, from the same thread, so that
// whoever reads it on the UI thread sees what the menu shows.
template <class Change>
void post_view_change(const ShellHandle& shell, Change change) {
  const auto state = shell.tray_state();
  if (!state || !state->view) return;
  (void)shell.post([view = state->view, change = std::move(change)] { change(*view); });
}

// What the posting operations of a state apply, on the UI thread: the menu,
// then the view, so that whoever reads the view there sees what the menu
// shows. `show` applies them in one task, so that nothing on the UI thread
// sees a state half shown.
void apply_status(const ShellHandle& shell, const TrayState& state, const TrayStateRow& row,
                  std::string_view value, std::string_view gateway) {
  const std::string text = TrayStates::text(row, value);
  if (state.view) log_status_change(*state.view, row, text);
  if (const auto desktop = shell.desktop())
    desktop->set_tray_tooltip(TrayController::kIconId, TrayController::tooltip(text));
  if (state.status_item) state.status_item->set_text(text);
  if (state.portal_item) state.portal_item->set_visible(row.id == TrayStatus::kCaptivePortal);
  if (state.view) state.view->show(row.id, value, gateway);
}

void apply_actions(const TrayState& state, TrayActions actions) {
  if (state.connect_item) state.connect_item->set_enabled(actions.connect);
  if (state.disconnect_item) state.disconnect_item->set_enabled(actions.disconnect);
  if (state.reconnect_item) state.reconnect_item->set_enabled(actions.reconnect);
  if (state.view) state.view->set_actions(actions);
}

void apply_icon(const ShellHandle& shell, const TrayState& state, TrayIconKind kind) {
  if (const auto desktop = shell.desktop()) desktop->set_tray_icon(TrayController::kIconId, kind);
  if (state.view) state.view->set_icon(kind);
}

}  // namespace

// The table's entries in the order the menu creates them, then the
// separators; what each is enabled with and its tick come from the settings.
std::vector<MenuEntry> TrayController::menu_entries(const Settings& settings, bool updates) {
  std::vector<MenuEntry> entries;
  for (const TrayEntryRow& row : TrayEntries::rows()) {
    MenuEntry entry{row.id, row.kind, row.label, true, false, row.position};
    switch (row.entry) {
      case TrayEntry::kVersion:
        entry.enabled = false;
        break;
      case TrayEntry::kUpdate:
        entry.enabled = updates;
        break;
      case TrayEntry::kStatus:
        entry.label = TrayStates::text(TrayStates::row(TrayStatus::kNotConnected));
        entry.enabled = false;
        break;
      case TrayEntry::kDisconnect:
      case TrayEntry::kReconnect:
        entry.enabled = false;
        break;
      case TrayEntry::kPortal:
        entry.visible = false;
        break;
      case TrayEntry::kAuto:
        entry.enabled = !settings.auto_connect_locked;
        entry.checked = settings.auto_connect;
        break;
      case TrayEntry::kAutostart:
        entry.enabled = !settings.autostart_locked;
        entry.checked = settings.autostart;
        break;
      case TrayEntry::kConnect:
      case TrayEntry::kQuit:
      case TrayEntry::kDetails:
        break;
    }
    entries.push_back(std::move(entry));
  }
  for (const int position : TrayEntries::separators())
    entries.push_back({"", Kind::kSeparator, "", true, false, position});
  return entries;
}

Result<TrayController::Built> TrayController::build_menu(const ShellHandle& shell,
                                                         const Settings& settings, bool updates) {
  const auto desktop = shell.desktop();
  if (!desktop) return Error{"桌面不可用"};
  const auto entries = menu_entries(settings, updates);
  auto built = desktop->build_menu(entries);
  if (!built) return Error{built.error()};

  Built result;
  result.menu = std::move(built->menu);
  result.state.view = std::make_shared<TrayView>();
  // The table's entries come first, in its order.
  const auto rows = TrayEntries::rows();
  for (std::size_t i = 0; i < rows.size() && i < built->items.size(); ++i) {
    auto& item = built->items[i];
    switch (rows[i].entry) {
      case TrayEntry::kStatus:
        result.state.status_item = item;
        break;
      case TrayEntry::kConnect:
        result.state.connect_item = item;
        break;
      case TrayEntry::kDisconnect:
        result.state.disconnect_item = item;
        break;
      case TrayEntry::kReconnect:
        result.state.reconnect_item = item;
        break;
      case TrayEntry::kPortal:
        result.state.portal_item = item;
        break;
      case TrayEntry::kUpdate:
        result.state.update_item = item;
        break;
      case TrayEntry::kAuto:
        result.state.auto_connect_item = item;
        break;
      case TrayEntry::kAutostart:
        result.state.autostart_item = item;
        break;
      case TrayEntry::kVersion:
      case TrayEntry::kQuit:
      case TrayEntry::kDetails:
        break;  // nothing changes them
    }
  }
  return result;
}

Status TrayController::create_icon(const ShellHandle& shell, std::shared_ptr<TrayMenu> menu,
                                   MenuHandler on_choice) {
  const auto desktop = shell.desktop();
  if (!desktop) return Error{"桌面不可用"};
  const TrayIconSpec spec{std::string(kIconId),
                          tooltip(TrayStates::text(TrayStates::row(TrayStatus::kNotConnected))),
                          TrayIconKind::kDisconnected};
  return desktop->create_tray_icon(
      spec, std::move(menu),
      [on_choice = std::move(on_choice)](const std::string& item_id) { on_choice(item_id); });
}

void TrayController::show(const ShellHandle& shell, TrayStatus status, std::string_view value,
                          std::string_view gateway) {
  const TrayStateRow& row = TrayStates::row(status);
  const auto state = shell.tray_state();
  if (!state) return;
  (void)shell.post(
      [shell, state, row = &row, value = std::string(value), gateway = std::string(gateway)] {
        apply_status(shell, *state, *row, value, gateway);
        if (!row->own_look) return;
        apply_actions(*state, row->actions);
        apply_icon(shell, *state, row->icon);
      });
}

void TrayController::show_wait(const ShellHandle& shell, unsigned seconds) {
  const auto state = shell.tray_state();
  if (!state) return;
  (void)shell.post([shell, state, value = std::to_string(seconds)] {
    apply_status(shell, *state, TrayStates::row(TrayStatus::kReconnectWait), value, {});
  });
}

void TrayController::show_look(const ShellHandle& shell, const TrayLook& look) {
  const auto state = shell.tray_state();
  if (!state) return;
  (void)shell.post([shell, state, look] {
    apply_actions(*state, look.actions);
    apply_icon(shell, *state, look.icon);
  });
}

void TrayController::set_update_label(const ShellHandle& shell, std::string text) {
  post_item_change(shell, &TrayState::update_item, [text](MenuItem& item) { item.set_text(text); });
  post_view_change(shell,
                   [text = std::move(text)](TrayView& view) { view.set_update_label(text); });
}

void TrayController::note_update_available(const ShellHandle& shell, std::string version) {
  post_view_change(shell, [version = std::move(version)](TrayView& view) {
    view.note_update_available(version);
  });
}

void TrayController::note_beacon(const ShellHandle& shell, BeaconCheck check) {
  post_view_change(shell, [check = std::move(check)](TrayView& view) { view.note_beacon(check); });
}

void TrayController::note_failure(const ShellHandle& shell, std::optional<ConnectFailure> failure) {
  post_view_change(shell,
                   [failure = std::move(failure)](TrayView& view) { view.set_failure(failure); });
}

void TrayController::note_dns_via(const ShellHandle& shell, DnsVia via) {
  post_view_change(shell, [via](TrayView& view) { view.note_dns_via(via); });
}

void TrayController::note_ipv6_blocked(const ShellHandle& shell, bool blocked) {
  post_view_change(shell, [blocked](TrayView& view) { view.note_ipv6_blocked(blocked); });
}

void TrayController::note_network(const ShellHandle& shell, NetworkState state) {
  post_view_change(shell, [state](TrayView& view) { view.note_network(state); });
}

void TrayController::note_network_change(const ShellHandle& shell, bool usable, bool portal) {
  post_view_change(shell,
                   [usable, portal](TrayView& view) { view.note_network_change(usable, portal); });
}

void TrayController::note_tunnel_line(const ShellHandle& shell, std::string_view line) {
  // Parsed here, on the reader's thread; only what the lines tell is posted.
  if (auto addresses = protocol::parse_tunnel_addresses(line)) {
    // A line cut short says nothing; the helper hands nothing of it on either.
    if (addresses->malformed) return;
    post_view_change(shell, [addresses = std::move(*addresses)](TrayView& view) {
      view.note_addresses(addresses);
    });
  } else if (auto name = protocol::parse_interface_up(line)) {
    post_view_change(shell,
                     [name = std::move(*name)](TrayView& view) { view.note_interface(name); });
  }
}

}  // namespace corvex
