// The status window beside the tray's menu: it offers exactly what the menu
// offers. A switch the organisation locked is greyed out with a padlock and
// says who decides; 检查更新… under a policy that turned updates off cannot
// be chosen from the window either, even by a click that reaches it.
#include "client/gtk/status_window_gtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "client/gtk/tray_menu_gtk.h"
#include "client/shell/tray.h"
#include "client/shell/tray_view.h"

namespace corvex {
namespace {

// The first widget below `widget` named `name` (the window names each
// control by its menu entry's id).
GtkWidget* find_named(GtkWidget* widget, const std::string& name) {
  if (gtk_widget_get_name(widget) == name) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = find_named(GTK_WIDGET(child->data), name);
  }
  g_list_free(children);
  return found;
}

// The padlock in the switch's row, or null.
GtkWidget* lock_beside(GtkWidget* toggle) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(toggle)));
  GtkWidget* lock = nullptr;
  for (GList* child = children; child != nullptr; child = child->next) {
    if (GTK_IS_IMAGE(child->data)) lock = GTK_WIDGET(child->data);
  }
  g_list_free(children);
  return lock;
}

std::string tooltip(GtkWidget* widget) {
  gchar* text = gtk_widget_get_tooltip_text(widget);
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

class StatusWindowGtkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  // The real menu for `settings` and `updates`, and the window beside it.
  void open(const Settings& settings, bool updates) {
    auto built = build_tray_menu(TrayController::menu_entries(settings, updates));
    ASSERT_TRUE(built.ok()) << built.error();
    menu_ = built->menu;
    StatusWindowSpec spec;
    spec.view = std::make_shared<TrayView>();
    view_ = spec.view;
    spec.on_choice = [this](const std::string& id) { chosen_.push_back(id); };
    window_ = std::make_unique<StatusWindow>(std::move(spec), menu_);
    window_->present("");
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), StatusWindow::kTitle) == 0)
        toplevel_ = GTK_WIDGET(item->data);
    }
    g_list_free(toplevels);
    ASSERT_NE(toplevel_, nullptr);
  }

  GtkWidget* control(const std::string& id) {
    GtkWidget* widget = find_named(toplevel_, id);
    EXPECT_NE(widget, nullptr) << id;
    return widget;
  }

  GtkWidget* item(const std::string& id) {
    for (const auto& choice : menu_->choices) {
      if (choice.id == id) return choice.item.get();
    }
    ADD_FAILURE() << "no menu item " << id;
    return nullptr;
  }

  bool ticked(const std::string& id) {
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item(id)));
  }

  std::shared_ptr<TrayMenu> menu_;
  std::shared_ptr<TrayView> view_;
  std::unique_ptr<StatusWindow> window_;
  GtkWidget* toplevel_ = nullptr;
  std::vector<std::string> chosen_;
};

TEST_F(StatusWindowGtkTest, LockedSwitchesAndUpdatesOffCannotBeChosenFromTheWindow) {
  open({.auto_connect = true,
        .autostart = false,
        .auto_connect_locked = true,
        .autostart_locked = true},
       false);

  struct Lock {
    const char* id;
    bool on;
  };
  for (const Lock lock : {Lock{"auto", true}, Lock{"autostart", false}}) {
    SCOPED_TRACE(lock.id);
    GtkWidget* toggle = control(lock.id);
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(gtk_widget_get_sensitive(toggle));
    EXPECT_EQ(static_cast<bool>(gtk_switch_get_active(GTK_SWITCH(toggle))), lock.on);
    GtkWidget* padlock = lock_beside(toggle);
    ASSERT_NE(padlock, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(padlock));
    const gchar* icon = nullptr;
    gtk_image_get_icon_name(GTK_IMAGE(padlock), &icon, nullptr);
    EXPECT_STREQ(icon, StatusWindow::kLockIcon);
    EXPECT_EQ(tooltip(gtk_widget_get_parent(toggle)), "由组织管理");

    // Set all the same (an accessibility tool can): it goes back, and the
    // menu's tick stays the organisation's.
    gtk_switch_set_active(GTK_SWITCH(toggle), !lock.on);
    EXPECT_EQ(static_cast<bool>(gtk_switch_get_active(GTK_SWITCH(toggle))), lock.on);
    EXPECT_EQ(ticked(lock.id), lock.on);
  }

  GtkWidget* update = control("update");
  ASSERT_NE(update, nullptr);
  EXPECT_FALSE(gtk_widget_get_sensitive(update));
  EXPECT_EQ(tooltip(update), "由组织管理");
  gtk_button_clicked(GTK_BUTTON(update));
  EXPECT_EQ(chosen_, std::vector<std::string>{});

  // What the menu offers, the window offers.
  gtk_button_clicked(GTK_BUTTON(control("connect")));
  EXPECT_EQ(chosen_, std::vector<std::string>{"connect"});
}

// The window opens with the keyboard on 连接, not on the status line (which
// would open with all its text selected); each row's name shares the
// baseline of its value's first line, both flush left; and the update
// button keeps its width whatever its label says, the whole text in its
// tooltip where it is cut short.
TEST_F(StatusWindowGtkTest, TheWindowOpensWithNothingSelectedAndItsRowsAndButtonsHoldStill) {
  open({}, true);
  while (gtk_events_pending()) gtk_main_iteration();
  GtkWidget* status = control("status");
  ASSERT_NE(status, nullptr);
  EXPECT_FALSE(gtk_widget_get_can_focus(status));
  EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(status))) << "it can still be copied";
  int start = 0;
  int end = 0;
  EXPECT_FALSE(gtk_label_get_selection_bounds(GTK_LABEL(status), &start, &end));
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(toplevel_)), control("connect"));

  GtkWidget* details = control("details");
  ASSERT_NE(details, nullptr);
  GList* cells = gtk_container_get_children(GTK_CONTAINER(details));
  EXPECT_EQ(g_list_length(cells), 14u) << "seven rows of name and value";
  for (GList* cell = cells; cell != nullptr; cell = cell->next) {
    GtkWidget* label = GTK_WIDGET(cell->data);
    ASSERT_TRUE(GTK_IS_LABEL(label));
    SCOPED_TRACE(gtk_label_get_text(GTK_LABEL(label)));
    EXPECT_EQ(gtk_widget_get_valign_with_baseline(label), GTK_ALIGN_BASELINE);
    EXPECT_EQ(gtk_widget_get_halign(label), GTK_ALIGN_START);
    EXPECT_EQ(gtk_label_get_xalign(GTK_LABEL(label)), 0.0f);
    EXPECT_FALSE(gtk_widget_get_can_focus(label));
  }
  g_list_free(cells);

  GtkWidget* update = control("update");
  ASSERT_NE(update, nullptr);
  int first = 0;
  gtk_widget_get_preferred_width(update, nullptr, &first);
  const std::pair<std::string, std::string> labels[] = {
      {"检查更新中…", ""},
      {"Corvex 1.2.3 已发布,将由 IT 或系统更新安装", "Corvex 1.2.3 已发布,将由 IT 或系统更新安装"},
      {"已更新到 v1.2.3,重启生效", "已更新到 v1.2.3,重启生效"},
      {"检查更新…(失败)", ""},
      {"检查更新…", ""},
  };
  for (const auto& [text, tip] : labels) {
    SCOPED_TRACE(text);
    view_->set_update_label(text);
    int width = 0;
    gtk_widget_get_preferred_width(update, nullptr, &width);
    EXPECT_EQ(width, first);
    EXPECT_EQ(tooltip(update), tip);
  }
}

TEST_F(StatusWindowGtkTest, EveryButtonFollowsItsMenuEntry) {
  open({}, true);
  for (const char* id : {"connect", "disconnect", "reconnect", "update", "quit"}) {
    SCOPED_TRACE(id);
    GtkWidget* button = control(id);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(gtk_widget_get_sensitive(button), gtk_widget_get_sensitive(item(id)));
    for (const bool enabled : {false, true}) {
      gtk_widget_set_sensitive(item(id), enabled);
      EXPECT_EQ(static_cast<bool>(gtk_widget_get_sensitive(button)), enabled);
    }
  }
  EXPECT_EQ(tooltip(control("update")), "");

  // Unlocked switches carry no padlock, and choosing one chooses the item.
  GtkWidget* toggle = control("autostart");
  ASSERT_NE(toggle, nullptr);
  EXPECT_TRUE(gtk_widget_get_sensitive(toggle));
  EXPECT_FALSE(gtk_widget_get_visible(lock_beside(toggle)));
  EXPECT_EQ(tooltip(gtk_widget_get_parent(toggle)), "");
  gtk_switch_set_active(GTK_SWITCH(toggle), TRUE);
  EXPECT_TRUE(ticked("autostart"));

  // An entry greyed out after the window was built is followed too.
  gtk_widget_set_sensitive(item("auto"), FALSE);
  EXPECT_FALSE(gtk_widget_get_sensitive(control("auto")));
  EXPECT_TRUE(gtk_widget_get_visible(lock_beside(control("auto"))));
}

}  // namespace
}  // namespace corvex
