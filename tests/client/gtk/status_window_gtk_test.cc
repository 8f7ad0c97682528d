// The status window beside the tray's menu: it offers exactly what the menu
// offers. A switch the organisation locked is greyed out with a padlock and
// says who decides; 检查更新… under a policy that turned updates off cannot
// be chosen from the window either, even by a click that reaches it.
#include "client/gtk/status_window_gtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/gtk/tray_menu_gtk.h"
#include "client/shell/atomic_file.h"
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

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The message dialog that shows once the main loop has run what is due;
// null when none does.
GtkWidget* shown_dialog() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_WIDGET(item->data);
  }
  g_list_free(toplevels);
  return found;
}

std::string string_property(GtkWidget* widget, const char* name) {
  gchar* value = nullptr;
  g_object_get(widget, name, &value, nullptr);
  std::string copy = value != nullptr ? value : "";
  g_free(value);
  return copy;
}

class StatusWindowGtkTest : public ::testing::Test {
 protected:
  // A private desktop whose handler for folders (GIO's default for
  // inode/directory) is a stand-in that notes what it was asked to open.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/corvex-gtk-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    const auto applications = root_ / "data" / "applications";
    std::filesystem::create_directories(applications);
    std::filesystem::create_directories(root_ / "config");
    std::ofstream(applications / "corvex-test-files.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stand-in file manager\n"
           "Exec=/bin/sh -c 'printf \"%%s\\\\n\" \"$1\" >> "
        << (root_ / "opened").string() << "' sh %u\nMimeType=inode/directory;\nNoDisplay=true\n";
    std::ofstream(root_ / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=corvex-test-files.desktop\n";
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1), 0);
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1), 0);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }

  // The real menu for `settings` and `updates`, and the window beside it.
  void open(const Settings& settings, bool updates) {
    auto built = build_tray_menu(TrayController::menu_entries(settings, updates));
    ASSERT_TRUE(built.ok()) << built.error();
    menu_ = built->menu;
    StatusWindowSpec spec;
    spec.view = view_;
    spec.on_choice = [this](const std::string& id) { chosen_.push_back(id); };
    // The real private file writer, as the diagnostics use it.
    spec.on_export = [](const std::string& file, std::function<void(Status)> done) {
      done(write_private_file(file, "report\n"));
    };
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

  static inline std::filesystem::path root_;
  std::shared_ptr<TrayView> view_ = std::make_shared<TrayView>();
  std::shared_ptr<TrayMenu> menu_;
  std::unique_ptr<StatusWindow> window_;
  GtkWidget* toplevel_ = nullptr;
  std::vector<std::string> chosen_;
};

// The window's buttons and switches say what the menu's entries of the same
// id say, and a click chooses that id.
TEST_F(StatusWindowGtkTest, ButtonsAndSwitchesCarryTheMenuEntriesLabels) {
  open({}, true);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(item("connect"))), "连接");
  for (const char* id : {"connect", "disconnect", "reconnect", "portal", "update", "quit"}) {
    SCOPED_TRACE(id);
    GtkWidget* button = control(id);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(button))),
              gtk_menu_item_get_label(GTK_MENU_ITEM(item(id))));
  }
  for (const char* id : {"auto", "autostart"}) {
    SCOPED_TRACE(id);
    GtkWidget* toggle = control(id);
    ASSERT_NE(toggle, nullptr);
    // The switch's row: its label first, then the padlock and the switch.
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(toggle)));
    ASSERT_NE(children, nullptr);
    ASSERT_TRUE(GTK_IS_LABEL(children->data));
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(children->data))),
              gtk_menu_item_get_label(GTK_MENU_ITEM(item(id))));
    g_list_free(children);
  }
  gtk_button_clicked(GTK_BUTTON(control("quit")));
  EXPECT_EQ(chosen_, std::vector<std::string>{"quit"});
}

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
  EXPECT_EQ(g_list_length(cells), 16u) << "eight rows of name and value";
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

// The connection's details say whether IPv6 beside the tunnel is blocked,
// as the helper told, and a new attempt starts from "not blocked".
TEST_F(StatusWindowGtkTest, DetailsSayWhetherIpv6BesideTheTunnelIsBlocked) {
  open({}, true);
  GtkWidget* ipv6 = control("ipv6_blocked");
  ASSERT_NE(ipv6, nullptr);
  const auto shown = [ipv6] { return std::string(gtk_label_get_text(GTK_LABEL(ipv6))); };
  view_->show(TrayStatus::kConnected, "demo");
  EXPECT_EQ(shown(), "未阻断");
  view_->note_ipv6_blocked(true);
  EXPECT_EQ(shown(), "已阻断");
  view_->show(TrayStatus::kConnecting, "demo");
  view_->show(TrayStatus::kConnected, "demo");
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

  view_->show(TrayStatus::kCaptivePortal);
  EXPECT_TRUE(gtk_widget_get_visible(button));
  gtk_button_clicked(GTK_BUTTON(button));
  EXPECT_EQ(chosen_, std::vector<std::string>{"portal"});

  view_->show(TrayStatus::kRefreshing);
  EXPECT_FALSE(gtk_widget_get_visible(button));
}

// The last failure's full text shows under 详情 while the view keeps it.
TEST_F(StatusWindowGtkTest, TheLastFailureShowsUnderItsDetailsUntilItIsGone) {
  open({}, true);
  GtkWidget* details = control("failure");
  ASSERT_NE(details, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(details));
  EXPECT_EQ(gtk_expander_get_label(GTK_EXPANDER(details)), std::string("详情"));

  const std::string text = "领票失败: Failed to connect to 127.0.0.1 port 9: Couldn't connect";
  view_->set_failure(ConnectFailure{FailureReason::kTicketUnreachable, text});
  view_->show(TrayStatus::kConnectFailed, "无法连接领票服务");
  EXPECT_TRUE(gtk_widget_get_visible(details));
  GtkWidget* shown = gtk_bin_get_child(GTK_BIN(details));
  ASSERT_TRUE(GTK_IS_LABEL(shown));
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(shown)), text);

  view_->set_failure(std::nullopt);
  EXPECT_FALSE(gtk_widget_get_visible(details));
}

// The export says where it saved the report, and opens that folder in the
// desktop's file manager when asked; a file that cannot be written gets an
// error dialog with the reason.
TEST_F(StatusWindowGtkTest, TheExportSaysWhereItSavedOrWhyItCouldNot) {
  open({}, true);
  const auto folder = root_ / "reports";
  std::filesystem::create_directories(folder);
  const auto file = folder / "corvex-diagnostics.txt";
  window_->export_to(file.string());
  GtkWidget* saved = shown_dialog();
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(string_property(saved, "text"), "已保存到 " + file.string());
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(saved, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_INFO);
  EXPECT_EQ(read_all(file), "report\n");
  GtkWidget* open_folder = gtk_dialog_get_widget_for_response(GTK_DIALOG(saved), 1);
  ASSERT_NE(open_folder, nullptr);
  EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(open_folder)), std::string(StatusWindow::kOpenFolder));
  gtk_button_clicked(GTK_BUTTON(open_folder));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_all(root_ / "opened").empty() && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // GIO hands a local folder to the handler as its path.
  EXPECT_EQ(read_all(root_ / "opened"), folder.string() + "\n");
  EXPECT_EQ(shown_dialog(), nullptr) << "the dialog went with the choice";

  window_->export_to("/proc/version");
  GtkWidget* refused = shown_dialog();
  ASSERT_NE(refused, nullptr);
  g_object_get(refused, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_ERROR);
  EXPECT_EQ(string_property(refused, "text"), StatusWindow::kExportFailed);
  EXPECT_EQ(string_property(refused, "secondary-text"), "无法在 /proc 中创建文件");
}

}  // namespace
}  // namespace corvex
