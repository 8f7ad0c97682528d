#include "client/gtk/status_window_gtk.h"

#include <gdk/gdkwayland.h>

#include <exception>
#include <filesystem>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "client/common/guarded.h"
#include "client/common/log.h"
#include "client/gtk/tray_menu_gtk.h"
#include "client/shell/tray_entries.h"
#include "client/shell/tray_images.h"
#include "client/shell/tray_view.h"

namespace corvex {
namespace {

constexpr int kShieldSize = 48;
// Room for the update button's label, in characters (a CJK character takes
// two): its longest usual text, "检查更新…(失败)", fits.
constexpr int kUpdateLabelChars = 18;

// Null means either no menu or no entry with this id; callers treat both alike. The pointer is
// borrowed: the menu's choice holds the reference.
GtkWidget* menu_item(const std::shared_ptr<TrayMenu>& menu, std::string_view id) {
  if (!menu) return nullptr;
  for (const auto& choice : menu->choices) {
    if (choice.id == id) return choice.item.get();
  }
  return nullptr;
}

// How many character cells a text takes, a wide (CJK) character two.
int cells(const char* text) {
  int count = 0;
  for (const char* at = text; at && *at; at = g_utf8_next_char(at))
    count += g_unichar_iswide(g_utf8_get_char(at)) ? 2 : 1;
  return count;
}

// {"a", "b"} gives "a, b". An empty list gives an empty string, which refresh() shows as a dash.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

struct StatusWindow::Widgets {
  GObjectPtr<GtkWidget> window;
  GtkWidget* shield = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* failure =
      nullptr;  // the expander with the last failure's text, shown while one is kept
  GtkWidget* failure_text = nullptr;
  GtkWidget* connect = nullptr;
  GtkWidget* disconnect = nullptr;
  GtkWidget* reconnect = nullptr;
  GtkWidget* portal = nullptr;  // shown only behind a captive portal, as its menu entry
  GtkWidget* auto_switch = nullptr;
  GtkWidget* autostart_switch = nullptr;
  GtkWidget* auto_lock = nullptr;  // the padlock beside a switch the organisation locked
  GtkWidget* autostart_lock = nullptr;
  GtkWidget* details = nullptr;  // the grid below, hidden while not connected
  GtkWidget* user = nullptr;
  GtkWidget* gateway = nullptr;
  GtkWidget* address = nullptr;
  GtkWidget* dns = nullptr;
  GtkWidget* dns_via = nullptr;
  GtkWidget* domains = nullptr;
  GtkWidget* elapsed = nullptr;
  GtkWidget* ipv6 = nullptr;
  GtkWidget* update = nullptr;
  GtkWidget* update_label = nullptr;  // the button's own label, set in place
  GtkWidget* quit = nullptr;
  // Means nothing until icon_set is true: a first view that is disconnected equals this initial
  // value, and without the flag its shield would never be loaded.
  TrayIconKind shown_icon = TrayIconKind::kDisconnected;
  bool icon_set = false;
  bool syncing = false;  // the switches are being set from the menu
};

namespace {

// What a button's handler needs, owned by the signal connection. The two pointers lead to members
// of the StatusWindow, so they are read at the time of the click and need that object to outlive
// the button.
struct ButtonData {
  std::function<void(const std::string&)>* on_choice;
  const std::shared_ptr<TrayMenu>* menu;
  std::string id;
};

// Whether the menu offers the entry now. The window offers nothing the menu
// greys out (a locked switch, 检查更新… under the organisation's policy),
// and a click that reaches a greyed-out button all the same (an
// accessibility tool can send one) is no choice.
bool offered(const std::shared_ptr<TrayMenu>& menu, std::string_view id) {
  // No item counts as offered: without one, the button's own enabled state, set by mirror_menu(),
  // is what decides.
  GtkWidget* item = menu_item(menu, id);
  return item == nullptr || gtk_widget_get_sensitive(item);
}

void on_button(GtkButton* widget, gpointer data) {
  const auto* button = static_cast<const ButtonData*>(data);
  guarded("状态窗口 " + button->id + " 失败", [&] {
    if (!gtk_widget_get_sensitive(GTK_WIDGET(widget)) || !offered(*button->menu, button->id))
      return;
    (*button->on_choice)(button->id);
  });
}

// GLib calls this when the connection goes, by disconnecting or with the button, so the data lives
// exactly as long as the handler can run.
void free_button(gpointer data, GClosure*) { delete static_cast<ButtonData*>(data); }

// Text the user may select and copy with the mouse, but that takes no focus:
// a selectable label that is the first to take it opens with all its text
// selected, and the keyboard belongs to the buttons.
void selectable_unfocused(GtkWidget* label) {
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_widget_set_can_focus(label, FALSE);
}

GtkWidget* detail_row(GtkWidget* grid, int row, const char* label) {
  // The name and the first line of its value share a baseline, each text
  // starting at its column's left edge, however many lines a value wraps to.
  GtkWidget* name = gtk_label_new(label);
  gtk_widget_set_halign(name, GTK_ALIGN_START);
  gtk_widget_set_valign(name, GTK_ALIGN_BASELINE);
  gtk_label_set_xalign(GTK_LABEL(name), 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(name), "dim-label");
  GtkWidget* value = gtk_label_new("");
  gtk_widget_set_halign(value, GTK_ALIGN_START);
  gtk_widget_set_valign(value, GTK_ALIGN_BASELINE);
  gtk_label_set_xalign(GTK_LABEL(value), 0);
  selectable_unfocused(value);
  gtk_label_set_line_wrap(GTK_LABEL(value), TRUE);
  gtk_grid_attach(GTK_GRID(grid), name, 0, row, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), value, 1, row, 1, 1);
  return value;
}

}  // namespace

StatusWindow::StatusWindow(StatusWindowSpec spec, std::shared_ptr<TrayMenu> menu)
    : spec_(std::move(spec)), menu_(std::move(menu)), widgets_(std::make_unique<Widgets>()) {
  Widgets& w = *widgets_;
  w.window = ref_object(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* window = GTK_WINDOW(w.window.get());
  gtk_window_set_title(window, kTitle);
  gtk_window_set_icon_name(window, "corvex");
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // Closing only hides it: the tray lives on, and so does the window.
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<StatusWindow*>(data);
                     gtk_widget_hide(widget);
                     guarded("状态窗口 close 失败", [&] {
                       if (self->spec_.on_close) self->spec_.on_close();
                     });
                     return TRUE;
                   }),
                   this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 18);
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  w.shield = gtk_image_new();
  w.status = gtk_label_new("");
  gtk_widget_set_name(w.status, "status");
  gtk_widget_set_halign(w.status, GTK_ALIGN_START);
  selectable_unfocused(w.status);
  gtk_box_pack_start(GTK_BOX(head), w.shield, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(head), w.status, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), head, FALSE, FALSE, 0);

  w.failure = gtk_expander_new(kFailureDetails);
  gtk_widget_set_name(w.failure, "failure");
  w.failure_text = gtk_label_new("");
  gtk_widget_set_halign(w.failure_text, GTK_ALIGN_START);
  gtk_label_set_selectable(GTK_LABEL(w.failure_text), TRUE);
  gtk_label_set_line_wrap(GTK_LABEL(w.failure_text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(w.failure_text), 60);
  gtk_container_add(GTK_CONTAINER(w.failure), w.failure_text);
  gtk_widget_set_no_show_all(w.failure, TRUE);
  gtk_widget_show(w.failure_text);
  gtk_box_pack_start(GTK_BOX(box), w.failure, FALSE, FALSE, 0);

  // The buttons and switches carry the menu entries' ids and labels.
  const auto button = [this](TrayEntry entry) {
    const char* id = TrayEntries::row(entry).id;
    GtkWidget* widget = gtk_button_new_with_label(TrayEntries::row(entry).label);
    gtk_widget_set_name(widget, id);
    g_signal_connect_data(widget, "clicked", G_CALLBACK(on_button),
                          new ButtonData{&spec_.on_choice, &menu_, id}, free_button,
                          GConnectFlags{});
    return widget;
  };
  GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  w.connect = button(TrayEntry::kConnect);
  w.disconnect = button(TrayEntry::kDisconnect);
  w.reconnect = button(TrayEntry::kReconnect);
  for (GtkWidget* widget : {w.connect, w.disconnect, w.reconnect}) {
    gtk_box_pack_start(GTK_BOX(actions), widget, TRUE, TRUE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), actions, FALSE, FALSE, 0);
  w.portal = button(TrayEntry::kPortal);
  gtk_widget_set_no_show_all(w.portal, TRUE);
  gtk_box_pack_start(GTK_BOX(box), w.portal, FALSE, FALSE, 0);

  w.details = gtk_grid_new();
  gtk_widget_set_name(w.details, "details");
  gtk_grid_set_row_spacing(GTK_GRID(w.details), 4);
  gtk_grid_set_column_spacing(GTK_GRID(w.details), 12);
  w.user = detail_row(w.details, 0, "用户");
  w.gateway = detail_row(w.details, 1, "网关");
  w.address = detail_row(w.details, 2, "地址");
  w.dns = detail_row(w.details, 3, "DNS");
  w.dns_via = detail_row(w.details, 4, "DNS 设置");
  w.domains = detail_row(w.details, 5, "搜索域");
  w.elapsed = detail_row(w.details, 6, "已连接");
  w.ipv6 = detail_row(w.details, 7, "隧道外的 IPv6");
  gtk_widget_set_name(w.ipv6, "ipv6_blocked");
  gtk_box_pack_start(GTK_BOX(box), w.details, FALSE, FALSE, 0);

  // The switches mirror the menu's check items: choosing one here chooses
  // the item, whose tick and handler do the rest. A switch the organisation
  // locked is greyed out as its item is, with a padlock beside it.
  const auto switch_row = [this, box](TrayEntry entry, GtkWidget** lock) {
    const char* id = TrayEntries::row(entry).id;
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* text = gtk_label_new(TrayEntries::row(entry).label);
    gtk_widget_set_halign(text, GTK_ALIGN_START);
    GtkWidget* toggle = gtk_switch_new();
    gtk_widget_set_name(toggle, id);
    *lock = gtk_image_new_from_icon_name(kLockIcon, GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_no_show_all(*lock, TRUE);
    gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(row), toggle, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(row), *lock, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
    g_object_set_data_full(G_OBJECT(toggle), "corvex-id", g_strdup(id), g_free);
    g_signal_connect(
        toggle, "notify::active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
          auto* self = static_cast<StatusWindow*>(data);
          guarded("状态窗口 switch 失败", [&] {
            if (self->widgets_->syncing) return;
            const auto* id = static_cast<const char*>(g_object_get_data(object, "corvex-id"));
            GtkWidget* item = menu_item(self->menu_, id);
            if (!item) return;
            const bool on = gtk_switch_get_active(GTK_SWITCH(object));
            if (!gtk_widget_get_sensitive(item)) {
              self->refresh_switches();  // locked: the switch goes back to the item's tick
              return;
            }
            if (on !=
                static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)))) {
              gtk_menu_item_activate(GTK_MENU_ITEM(item));
            }
          });
        }),
        this);
    if (GtkWidget* item = menu_item(menu_, id)) {
      menu_handlers_.push_back(g_signal_connect_swapped(
          item, "toggled", G_CALLBACK(+[](gpointer data) {
            auto* self = static_cast<StatusWindow*>(data);
            guarded("状态窗口 switch 失败", [&] { self->refresh_switches(); });
          }),
          this));
    }
    return toggle;
  };
  w.auto_switch = switch_row(TrayEntry::kAuto, &w.auto_lock);
  w.autostart_switch = switch_row(TrayEntry::kAutostart, &w.autostart_lock);

  GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* export_button = gtk_button_new_with_label("导出诊断信息…");
  g_signal_connect_swapped(export_button, "clicked", G_CALLBACK(+[](gpointer data) {
                             auto* self = static_cast<StatusWindow*>(data);
                             guarded("状态窗口 export 失败", [&] { self->choose_export_file(); });
                           }),
                           this);
  w.update = button(TrayEntry::kUpdate);
  // The update label changes ("检查更新中…", a release's notice): the button
  // keeps its width and ends a longer text with "…", the whole text in its
  // tooltip, so that nothing in the row moves.
  // The label is changed in place (gtk_button_set_label would make a new one
  // without these settings).
  if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(w.update)); GTK_IS_LABEL(label)) {
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_width_chars(GTK_LABEL(label), kUpdateLabelChars);
    gtk_label_set_max_width_chars(GTK_LABEL(label), kUpdateLabelChars);
    w.update_label = label;
  }
  w.quit = button(TrayEntry::kQuit);
  gtk_box_pack_start(GTK_BOX(bottom), export_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(bottom), w.update, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(bottom), w.quit, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), bottom, FALSE, FALSE, 0);

  gtk_widget_show_all(box);
  // Every entry's enabled state is the menu's, followed as it changes.
  for (const auto& choice : menu_choices()) {
    menu_handlers_.push_back(g_signal_connect_swapped(
        choice.item.get(), "notify::sensitive", G_CALLBACK(+[](gpointer data) {
          auto* self = static_cast<StatusWindow*>(data);
          guarded("状态窗口 refresh 失败", [&] {
            self->mirror_menu();
            self->refresh_switches();
          });
        }),
        this));
  }
  if (spec_.view) {
    spec_.view->observe([this] { guarded("状态窗口 refresh 失败", [&] { refresh(); }); });
  }
  refresh();
  refresh_switches();
}

// Everything that could still call in is cut off first: observer, timer, then the menu's handlers.
// The menu is shared and may outlive this object, so its items would otherwise keep calling into
// freed memory.
StatusWindow::~StatusWindow() {
  if (spec_.view) spec_.view->observe({});
  if (tick_ != 0) g_source_remove(tick_);
  for (const auto& choice : menu_choices()) {
    // Matches on the user data, so one call per item removes both its "toggled" and its
    // "notify::sensitive" handler.
    g_signal_handlers_disconnect_by_data(choice.item.get(), this);
  }
  // GTK keeps its own reference to a toplevel window, so dropping ours would not close it.
  if (widgets_->window) gtk_widget_destroy(widgets_->window.get());
}

void StatusWindow::present(const std::string& activation_token) {
  GtkWindow* window = GTK_WINDOW(widgets_->window.get());
  // The launcher's token lets the compositor raise the window for this
  // start (Wayland's activation; on X11 the start-up id's time).
  if (!activation_token.empty()) {
    GdkDisplay* display = gtk_widget_get_display(widgets_->window.get());
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
      gdk_wayland_display_set_startup_notification_id(display, activation_token.c_str());
    }
    gtk_window_set_startup_id(window, activation_token.c_str());
  }
  gtk_window_present(window);
  // Comes after presenting, because refresh() starts the timer only for a visible window; the
  // other way round the elapsed time could stand still.
  refresh();
}

void StatusWindow::refresh() {
  if (!spec_.view) return;
  const TrayView& view = *spec_.view;
  Widgets& w = *widgets_;
  gtk_label_set_text(GTK_LABEL(w.status), view.status().c_str());
  if (!w.icon_set || w.shown_icon != view.icon()) {
    GError* raw = nullptr;
    GObjectPtr<GdkPixbuf> shield(gdk_pixbuf_new_from_resource_at_scale(
        tray_image_resource(view.icon()), kShieldSize, kShieldSize, TRUE, &raw));
    GErrorPtr error(raw);
    if (shield) gtk_image_set_from_pixbuf(GTK_IMAGE(w.shield), shield.get());
    w.shown_icon = view.icon();
    w.icon_set = true;
  }
  if (w.update_label)
    gtk_label_set_text(GTK_LABEL(w.update_label), view.update_label().c_str());
  else
    gtk_button_set_label(GTK_BUTTON(w.update), view.update_label().c_str());
  mirror_menu();
  gtk_widget_set_visible(w.portal, view.row() && view.row()->id == TrayStatus::kCaptivePortal);
  if (view.failure()) {
    gtk_label_set_text(GTK_LABEL(w.failure_text), view.failure()->detail.c_str());
    gtk_widget_show(w.failure);
  } else {
    gtk_widget_hide(w.failure);
  }

  const ConnectionDetails* details = view.details();
  if (!details) {
    gtk_widget_hide(w.details);
    if (tick_ != 0) g_source_remove(tick_);
    tick_ = 0;
    return;
  }
  gtk_label_set_text(GTK_LABEL(w.user), details->user.empty() ? "—" : details->user.c_str());
  gtk_label_set_text(GTK_LABEL(w.gateway),
                     details->gateway.empty() ? "—" : details->gateway.c_str());
  gtk_label_set_text(GTK_LABEL(w.address),
                     details->addresses.address.empty() ? "—" : details->addresses.address.c_str());
  const std::string dns = joined(details->addresses.servers);
  const std::string dns_via(dns_via_text(details->dns_via));
  const std::string domains = joined(details->addresses.domains);
  gtk_label_set_text(GTK_LABEL(w.dns), dns.empty() ? "—" : dns.c_str());
  gtk_label_set_text(GTK_LABEL(w.dns_via), dns_via.empty() ? "—" : dns_via.c_str());
  gtk_label_set_text(GTK_LABEL(w.domains), domains.empty() ? "—" : domains.c_str());
  // How long, and since when in the machine's own time.
  const std::string elapsed =
      details->since ? elapsed_text(*details->since, std::chrono::system_clock::now()) + "(自 " +
                           local_time_text(*details->since) + ")"
                     : std::string("—");
  gtk_label_set_text(GTK_LABEL(w.elapsed), elapsed.c_str());
  gtk_label_set_text(GTK_LABEL(w.ipv6), details->ipv6_blocked ? "已阻断" : "未阻断");
  gtk_widget_show(w.details);
  // The time connected counts on while the window shows it.
  if (tick_ == 0 && gtk_widget_get_visible(w.window.get()))
    tick_ = g_timeout_add_seconds(1, on_tick, this);
}

gboolean StatusWindow::on_tick(gpointer data) {
  auto* self = static_cast<StatusWindow*>(data);
  if (!gtk_widget_get_visible(self->widgets_->window.get())) {
    self->tick_ = 0;
    return G_SOURCE_REMOVE;
  }
  guarded("状态窗口 refresh 失败", [&] { self->refresh(); });
  return G_SOURCE_CONTINUE;
}

const std::vector<TrayMenu::Choice>& StatusWindow::menu_choices() const {
  // Static because a reference to it is returned; callers can loop without testing for a menu.
  static const std::vector<TrayMenu::Choice> kNone;
  return menu_ ? menu_->choices : kNone;
}

void StatusWindow::mirror_menu() {
  Widgets& w = *widgets_;
  // Without the menu's item (a window shown before the tray was built) the
  // connection's buttons follow the view, as the items would.
  const TrayActions actions = spec_.view ? spec_.view->actions() : TrayActions{};
  for (auto [button, entry, fallback] :
       {std::tuple{w.connect, TrayEntry::kConnect, actions.connect},
        std::tuple{w.disconnect, TrayEntry::kDisconnect, actions.disconnect},
        std::tuple{w.reconnect, TrayEntry::kReconnect, actions.reconnect},
        std::tuple{w.update, TrayEntry::kUpdate, true},
        std::tuple{w.quit, TrayEntry::kQuit, true}}) {
    GtkWidget* item = menu_item(menu_, TrayEntries::row(entry).id);
    gtk_widget_set_sensitive(button, item ? gtk_widget_get_sensitive(item) : fallback);
  }
  // Only the organisation's policy greys out 检查更新…; otherwise the
  // tooltip holds the label's whole text where it is cut short.
  const char* label = w.update_label ? gtk_label_get_text(GTK_LABEL(w.update_label))
                                     : gtk_button_get_label(GTK_BUTTON(w.update));
  const char* tip = nullptr;
  if (!gtk_widget_get_sensitive(w.update))
    tip = kManaged;
  else if (cells(label) > kUpdateLabelChars)
    tip = label;
  gtk_widget_set_tooltip_text(w.update, tip);
}

void StatusWindow::refresh_switches() {
  Widgets& w = *widgets_;
  w.syncing = true;
  for (auto [toggle, lock, entry] :
       {std::tuple{w.auto_switch, w.auto_lock, TrayEntry::kAuto},
        std::tuple{w.autostart_switch, w.autostart_lock, TrayEntry::kAutostart}}) {
    GtkWidget* item = menu_item(menu_, TrayEntries::row(entry).id);
    gtk_switch_set_active(GTK_SWITCH(toggle),
                          item && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    // A check item is greyed out only where the organisation locked it.
    const bool locked = item != nullptr && !gtk_widget_get_sensitive(item);
    gtk_widget_set_sensitive(toggle, item != nullptr && !locked);
    gtk_widget_set_visible(lock, locked);
    gtk_widget_set_tooltip_text(gtk_widget_get_parent(toggle), locked ? kManaged : nullptr);
  }
  w.syncing = false;
}

void StatusWindow::choose_export_file() {
  GObjectPtr<GtkFileChooserNative> chooser(
      gtk_file_chooser_native_new("导出诊断信息", GTK_WINDOW(widgets_->window.get()),
                                  GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消"));
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser.get());
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  gtk_file_chooser_set_current_name(files, "corvex-diagnostics.txt");
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) != GTK_RESPONSE_ACCEPT) return;
  GCharPtr file(gtk_file_chooser_get_filename(files));
  if (file) export_to(file.get());
}

namespace {

constexpr int kOpenFolderResponse = 1;

// The dialog's answer: the folder opens in the desktop's default handler
// for folders (GIO's, as a file manager's "open" would), then it goes.
void on_export_response(GtkDialog* dialog, int response, gpointer) {
  guarded("状态窗口 export 失败", [&] {
    const auto* folder = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "folder"));
    if (response == kOpenFolderResponse && folder != nullptr) {
      GError* raw = nullptr;
      GCharPtr uri(g_filename_to_uri(folder, nullptr, &raw));
      GErrorPtr error(raw);
      raw = nullptr;
      if (uri && !g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw)) {
        GErrorPtr failed(raw);
        log_error(std::string("无法打开文件夹 ") + folder + ": " +
                  (failed ? failed->message : "未知错误"));
      }
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
  });
}

// Says how the export went, beside `parent` while it still shows.
void show_export_outcome(GtkWidget* parent, const std::string& file, const Status& written) {
  GtkWindow* owner =
      parent != nullptr && gtk_widget_get_visible(parent) ? GTK_WINDOW(parent) : nullptr;
  GtkWidget* dialog = nullptr;
  if (written) {
    dialog = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                    GTK_BUTTONS_NONE, "%s", ("已保存到 " + file).c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), StatusWindow::kOpenFolder, kOpenFolderResponse);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
    const std::string folder = std::filesystem::path(file).parent_path().string();
    g_object_set_data_full(G_OBJECT(dialog), "folder", g_strdup(folder.c_str()), g_free);
  } else {
    dialog = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                    GTK_BUTTONS_CLOSE, "%s", StatusWindow::kExportFailed);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             written.error().c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), "导出诊断信息");
  g_signal_connect(dialog, "response", G_CALLBACK(on_export_response), nullptr);
  gtk_widget_show(dialog);
}

}  // namespace

void StatusWindow::export_to(const std::string& file) {
  if (!spec_.on_export) return;
  // The window may be gone by the time the file is written: the dialog
  // holds its own reference and asks whether it still shows.
  auto window = std::make_shared<GObjectPtr<GtkWidget>>(ref_object(widgets_->window.get()));
  spec_.on_export(file, [window, file](Status written) {
    guarded("状态窗口 export 失败", [&] { show_export_outcome(window->get(), file, written); });
  });
}

}  // namespace corvex
