// The tray menu's GTK side: the entries as GtkMenuItems, wrapped for the core.
#include "client/gtk/tray_menu_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvex {
namespace {

class GtkMenuItemHandle final : public MenuItem {
 public:
  explicit GtkMenuItemHandle(GtkWidget* item) : item_(ref_object(item)) {}

  // The last reference may go with a ShellHandle copy on a worker thread; a
  // widget must be finalized on the UI thread, so the reference is handed
  // there.
  ~GtkMenuItemHandle() override {
    if (g_main_context_is_owner(g_main_context_default())) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, unref_later, item_.release(), nullptr);
  }

  void set_text(const std::string& text) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_.get()), text.c_str());
  }
  void set_enabled(bool enabled) override { gtk_widget_set_sensitive(item_.get(), enabled); }
  void set_visible(bool visible) override { gtk_widget_set_visible(item_.get(), visible); }
  bool is_checked() const override {
    return GTK_IS_CHECK_MENU_ITEM(item_.get()) &&
           gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item_.get()));
  }
  // A change of the tick activates the item: its handler runs as for a click.
  void set_checked(bool checked) override {
    if (GTK_IS_CHECK_MENU_ITEM(item_.get()))
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item_.get()), checked);
  }
  void show_checked(bool checked) override {
    if (!GTK_IS_CHECK_MENU_ITEM(item_.get())) return;
    g_object_set_data(G_OBJECT(item_.get()), kQuietTick, GINT_TO_POINTER(1));
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item_.get()), checked);
    g_object_set_data(G_OBJECT(item_.get()), kQuietTick, nullptr);
  }

 private:
  static gboolean unref_later(gpointer item) {
    g_object_unref(item);
    return G_SOURCE_REMOVE;
  }

  GObjectPtr<GtkWidget> item_;
};

GtkWidget* new_item(const MenuEntry& entry) {
  switch (entry.kind) {
    case MenuEntry::Kind::kSeparator:
      return gtk_separator_menu_item_new();
    case MenuEntry::Kind::kCheck: {
      GtkWidget* item = gtk_check_menu_item_new_with_label(entry.label.c_str());
      // Set before any handler is connected, so the initial tick is no choice.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
      return item;
    }
    case MenuEntry::Kind::kItem:
      break;
  }
  return gtk_menu_item_new_with_label(entry.label.c_str());
}

}  // namespace

Result<BuiltMenu> build_tray_menu(const std::vector<MenuEntry>& entries) {
  auto menu = std::make_shared<TrayMenu>();
  menu->menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));

  BuiltMenu built;
  built.menu = menu;
  std::vector<std::pair<int, GtkWidget*>> placed;
  std::vector<GtkWidget*> hidden;
  for (const MenuEntry& entry : entries) {
    GtkWidget* item = new_item(entry);
    if (!item) return Error{"无法创建菜单项 " + entry.id};
    gtk_widget_set_sensitive(item, entry.enabled);
    if (!entry.visible) hidden.push_back(item);
    placed.emplace_back(entry.position, item);
    if (entry.kind == MenuEntry::Kind::kSeparator) {
      built.items.push_back(nullptr);
    } else {
      menu->choices.push_back({ref_object(item), entry.id});
      built.items.push_back(std::make_shared<GtkMenuItemHandle>(item));
    }
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [position, item] : placed) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu->menu.get()), item);
  }
  gtk_widget_show_all(menu->menu.get());
  for (GtkWidget* item : hidden) gtk_widget_hide(item);
  return built;
}

}  // namespace corvex
