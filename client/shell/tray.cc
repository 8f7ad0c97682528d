#include "client/shell/tray.h"

#include <string>
#include <utility>
#include <vector>

#include "client/shell/tray_view.h"

namespace corvex {
namespace {

using Kind = MenuEntry::Kind;

// Listed in the order the entries are created; `position` is their place in
// the menu from the top.
std::vector<MenuEntry> menu_entries(const Settings& settings, bool updates) {
  return {
      {"version", Kind::kItem, "Corvex v" CORVEX_VERSION, false, false, 1},
      {"update", Kind::kItem, "检查更新…", updates, false, 12},
      {"status", Kind::kItem, "● 未连接", false, false, 3},
      {"connect", Kind::kItem, "连接", true, false, 5},
      {"disconnect", Kind::kItem, "断开", false, false, 6},
      {"reconnect", Kind::kItem, "重连", false, false, 7},
      {"auto", Kind::kCheck, "自动连接(开机 + 断线重连)", !settings.auto_connect_locked, settings.auto_connect, 9},
      {"autostart", Kind::kCheck, "登录时自启", !settings.autostart_locked, settings.autostart, 10},
      {"quit", Kind::kItem, "退出", true, false, 13},
      {"", Kind::kSeparator, "", true, false, 2},
      {"", Kind::kSeparator, "", true, false, 4},
      {"", Kind::kSeparator, "", true, false, 8},
      {"", Kind::kSeparator, "", true, false, 11},
  };
}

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

}  // namespace

Result<TrayController::Built> TrayController::build_menu(const ShellHandle& shell, const Settings& settings,
                                                         bool updates) {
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
    if (id == "status") result.state.status_item = item;
    else if (id == "connect") result.state.connect_item = item;
    else if (id == "disconnect") result.state.disconnect_item = item;
    else if (id == "reconnect") result.state.reconnect_item = item;
    else if (id == "update") result.state.update_item = item;
    else if (id == "auto") result.state.auto_connect_item = item;
    else if (id == "autostart") result.state.autostart_item = item;
  }
  return result;
}

Status TrayController::create_icon(const ShellHandle& shell, std::shared_ptr<TrayMenu> menu,
                                   MenuHandler on_choice) {
  const auto desktop = shell.desktop();
  if (!desktop) return Error{"桌面不可用"};
  const TrayIconSpec spec{std::string(kIconId), std::string(kTooltip), TrayIconKind::Disconnected};
  return desktop->create_tray_icon(spec, std::move(menu), [shell, on_choice](const std::string& item_id) {
    on_choice(shell, item_id);
  });
}

void TrayController::set_status(const ShellHandle& shell, std::string text) {
  post_item_change(shell, &TrayState::status_item, [text](MenuItem& item) { item.set_text(text); });
  post_view_change(shell, [text = std::move(text)](TrayView& view) { view.set_status(text); });
}

void TrayController::set_actions(const ShellHandle& shell, bool connect, bool disconnect,
                                 bool reconnect) {
  const auto state = shell.tray_state();
  if (!state) return;
  (void)shell.post([connect_item = state->connect_item, disconnect_item = state->disconnect_item,
                    reconnect_item = state->reconnect_item, connect, disconnect, reconnect] {
    if (connect_item) connect_item->set_enabled(connect);
    if (disconnect_item) disconnect_item->set_enabled(disconnect);
    if (reconnect_item) reconnect_item->set_enabled(reconnect);
  });
  post_view_change(shell, [actions = TrayActions{connect, disconnect, reconnect}](TrayView& view) {
    view.set_actions(actions);
  });
}

void TrayController::set_icon(const ShellHandle& shell, TrayIconKind kind) {
  (void)shell.post([shell, kind] {
    if (const auto desktop = shell.desktop()) desktop->set_tray_icon(kIconId, kind);
  });
  post_view_change(shell, [kind](TrayView& view) { view.set_icon(kind); });
}

void TrayController::set_update_label(const ShellHandle& shell, std::string text) {
  post_item_change(shell, &TrayState::update_item, [text](MenuItem& item) { item.set_text(text); });
  post_view_change(shell, [text = std::move(text)](TrayView& view) { view.set_update_label(text); });
}

void TrayController::note_dns_via(const ShellHandle& shell, DnsVia via) {
  post_view_change(shell, [via](TrayView& view) { view.note_dns_via(via); });
}

void TrayController::note_tunnel_line(const ShellHandle& shell, std::string_view line) {
  // Parsed here, on the reader's thread; only what the lines tell is posted.
  if (auto addresses = protocol::parse_tunnel_addresses(line)) {
    // A line cut short says nothing; the helper hands nothing of it on either.
    if (addresses->malformed) return;
    post_view_change(shell, [addresses = std::move(*addresses)](TrayView& view) { view.note_addresses(addresses); });
  } else if (auto name = protocol::parse_interface_up(line)) {
    post_view_change(shell, [name = std::move(*name)](TrayView& view) { view.note_interface(name); });
  }
}

}  // namespace corvex
