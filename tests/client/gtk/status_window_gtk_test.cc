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
    spec.view = view_;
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

  std::shared_ptr<TrayView> view_ = std::make_shared<TrayView>();
  std::shared_ptr<TrayMenu> menu_;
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

// The connection's details say whether IPv6 beside the tunnel is blocked,
// as the helper told, and a new attempt starts from "not blocked".
TEST_F(StatusWindowGtkTest, DetailsSayWhetherIpv6BesideTheTunnelIsBlocked) {
  open({}, true);
  GtkWidget* ipv6 = control("ipv6_blocked");
  ASSERT_NE(ipv6, nullptr);
  const auto shown = [ipv6] { return std::string(gtk_label_get_text(GTK_LABEL(ipv6))); };
  view_->set_status("● 已连接:demo");
  EXPECT_EQ(shown(), "未阻断");
  view_->note_ipv6_blocked(true);
  EXPECT_EQ(shown(), "已阻断");
  view_->set_status("● 连接中:demo…");
  view_->set_status("● 已连接:demo");
  EXPECT_EQ(shown(), "未阻断");
}

// 打开网络登录页… is offered only behind a captive portal, in the window as
// in the menu, where its entry is built hidden.
TEST_F(StatusWindowGtkTest, ThePortalsPageIsOfferedOnlyBehindAPortal) {
  open({}, true);
  EXPECT_FALSE(gtk_widget_get_visible(item("portal")));
  GtkWidget* button = control("portal");
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(button));

  view_->set_status("● 此网络需要先登录");
  EXPECT_TRUE(gtk_widget_get_visible(button));
  gtk_button_clicked(GTK_BUTTON(button));
  EXPECT_EQ(chosen_, std::vector<std::string>{"portal"});

  view_->set_status("● 刷新登录…");
  EXPECT_FALSE(gtk_widget_get_visible(button));
}

}  // namespace
}  // namespace corvex
