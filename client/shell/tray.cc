#include "client/shell/tray.h"

#include <string>
#include <utility>
#include <vector>

#include "client/common/log.h"
#include "client/shell/tray_view.h"

namespace corvex {
namespace {

// Every change of the status line goes to the log, so that the diagnostics
// show the road an attempt took; a wait that only counts down is one change.
void log_status_change(const TrayView& view, const std::string& text) {
  if (text == view.status()) return;
  const auto was = TrayStates::match(view.status());
  const auto now = TrayStates::match(text);
  if (was && now && was->row == now->row && now->row->id == TrayStatus::kReconnectWait) return;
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
void apply_status(const ShellHandle& shell, const TrayState& state, const std::string& text) {
  if (state.view) log_status_change(*state.view, text);
  if (const auto desktop = shell.desktop())
    desktop->set_tray_tooltip(TrayController::kIconId, TrayController::tooltip(text));
  if (state.status_item) state.status_item->set_text(text);
  if (state.portal_item) {
    const auto match = TrayStates::match(text);
    state.portal_item->set_visible(match && match->row->id == TrayStatus::kCaptivePortal);
  }
  if (state.view) state.view->set_status(text);
}

void apply_actions(const TrayState& state, TrayActions actions) {
  if (state.connect_item) state.connect_item->set_enabled(actions.connect);
  if (state.disconnect_item) state.disconnect_item->set_enabled(actions.disconnect);
  if (state.reconnect_item) state.reconnect_item->set_enabled(actions.reconnect);
  if (state.view) state.view->set_actions(actions);
}

// Without a registered state only the icon changes.
void apply_icon(const ShellHandle& shell, const TrayState* state, TrayIconKind kind) {
  if (const auto desktop = shell.desktop()) desktop->set_tray_icon(TrayController::kIconId, kind);
  if (state && state->view) state->view->set_icon(kind);
}

}  // namespace

// Listed in the order the entries are created; `position` is their place in
// the menu from the top.
std::vector<MenuEntry> TrayController::menu_entries(const Settings& settings, bool updates) {
  return {
      {"version", Kind::kItem, "Corvex v" CORVEX_VERSION, false, false, 1},
      {"update", Kind::kItem, "检查更新…", updates, false, 13},
      {"status", Kind::kItem, TrayStates::text(TrayStates::row(TrayStatus::kNotConnected)), false,
       false, 3},
      {"connect", Kind::kItem, "连接", true, false, 5},
      {"disconnect", Kind::kItem, "断开", false, false, 6},
      {"reconnect", Kind::kItem, "重连", false, false, 7},
      // Right below 重连 (the same place, listed after it), hidden until a
      // captive portal is seen.
      {"portal", Kind::kItem, "打开网络登录页…", true, false, 7, false},
      {"auto", Kind::kCheck, "自动连接(开机 + 断线重连)", !settings.auto_connect_locked,
       settings.auto_connect, 9},
      {"autostart", Kind::kCheck, "登录时自启", !settings.autostart_locked, settings.autostart, 10},
      {"quit", Kind::kItem, "退出", true, false, 14},
      // The way to the status window, where a tray shows the menu; added
      // above 检查更新… so that every entry above keeps its place.
      {"details", Kind::kItem, "显示详情…", true, false, 12},
      {"", Kind::kSeparator, "", true, false, 2},
      {"", Kind::kSeparator, "", true, false, 4},
      {"", Kind::kSeparator, "", true, false, 8},
      {"", Kind::kSeparator, "", true, false, 11},
  };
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
  for (std::size_t i = 0; i < entries.size() && i < built->items.size(); ++i) {
    const std::string& id = entries[i].id;
    auto& item = built->items[i];
    if (id == "status")
      result.state.status_item = item;
    else if (id == "connect")
      result.state.connect_item = item;
    else if (id == "disconnect")
      result.state.disconnect_item = item;
    else if (id == "reconnect")
      result.state.reconnect_item = item;
    else if (id == "portal")
      result.state.portal_item = item;
    else if (id == "update")
      result.state.update_item = item;
    else if (id == "auto")
      result.state.auto_connect_item = item;
    else if (id == "autostart")
      result.state.autostart_item = item;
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

void TrayController::show(const ShellHandle& shell, TrayStatus status, std::string_view value) {
  const TrayStateRow& row = TrayStates::row(status);
  const auto state = shell.tray_state();
  if (!state) return;
  (void)shell.post([shell, state, text = TrayStates::text(row, value), row = &row] {
    apply_status(shell, *state, text);
    if (!row->own_look) return;
    apply_actions(*state, row->actions);
    apply_icon(shell, state.get(), row->icon);
  });
}

void TrayController::show_look(const ShellHandle& shell, const TrayLook& look) {
  const auto state = shell.tray_state();
  if (!state) return;
  (void)shell.post([shell, state, look] {
    apply_actions(*state, look.actions);
    apply_icon(shell, state.get(), look.icon);
  });
}

void TrayController::set_status(const ShellHandle& shell, std::string text) {
  const auto state = shell.tray_state();
  if (!state) return;
  (void)shell.post([shell, state, text = std::move(text)] { apply_status(shell, *state, text); });
}

void TrayController::set_actions(const ShellHandle& shell, TrayActions actions) {
  const auto state = shell.tray_state();
  if (!state) return;
  (void)shell.post([state, actions] { apply_actions(*state, actions); });
}

void TrayController::set_icon(const ShellHandle& shell, TrayIconKind kind) {
  (void)shell.post(
      [shell, state = shell.tray_state(), kind] { apply_icon(shell, state.get(), kind); });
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
