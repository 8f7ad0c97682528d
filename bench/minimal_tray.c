/* The floor for a tray client: GTK 3 and an AppIndicator showing the same
 * fourteen-entry menu and shield as corvex, and nothing else. No settings,
 * no keychain, no network, no threads of its own.
 *
 *   corvex-bench-tray ICON_DIR    (ICON_DIR holds tray-disconnected.png)
 *
 * Built with CORVEX_BENCH_WEBVIEW (and WebKitGTK) it also takes a URL, and
 * "连接" opens the sign-in window on it in this process, as a tray with the
 * web view built in does:
 *
 *   corvex-bench-tray-webkit ICON_DIR [URL]
 */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#ifdef CORVEX_BENCH_WEBVIEW
#include <webkit2/webkit2.h>

static void open_sign_in_window(GtkMenuItem *item, gpointer url) {
  (void)item;
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "飞书登录 — Corvex");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 660);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
}
#endif

static GtkWidget *add_item(GtkWidget *menu, const char *label, gboolean enabled) {
  GtkWidget *item = gtk_menu_item_new_with_label(label);
  gtk_widget_set_sensitive(item, enabled);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

static void add_check(GtkWidget *menu, const char *label) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_check_menu_item_new_with_label(label));
}

static void add_separator(GtkWidget *menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

int main(int argc, char **argv) {
#ifdef CORVEX_BENCH_WEBVIEW
  if (argc != 2 && argc != 3) {
    g_printerr("usage: corvex-bench-tray-webkit ICON_DIR [URL]\n");
    return 2;
  }
#else
  if (argc != 2) {
    g_printerr("usage: corvex-bench-tray ICON_DIR\n");
    return 2;
  }
#endif
  gtk_init(&argc, &argv);

  GtkWidget *menu = gtk_menu_new();
  add_item(menu, "Corvex v0.1.1", FALSE);
  add_separator(menu);
  add_item(menu, "● 未连接", FALSE);
  add_separator(menu);
  GtkWidget *connect = add_item(menu, "连接", TRUE);
#ifdef CORVEX_BENCH_WEBVIEW
  if (argc == 3) g_signal_connect(connect, "activate", G_CALLBACK(open_sign_in_window), argv[2]);
#else
  (void)connect;
#endif
  add_item(menu, "断开", FALSE);
  add_item(menu, "重连", FALSE);
  add_separator(menu);
  add_check(menu, "自动连接(开机 + 断线重连)");
  add_check(menu, "登录时自启");
  add_separator(menu);
  add_item(menu, "显示详情…", TRUE);
  add_item(menu, "检查更新…", TRUE);
  GtkWidget *quit = gtk_menu_item_new_with_label("退出");
  g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), NULL);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);

  AppIndicator *indicator = app_indicator_new_with_path(
      "corvex-bench-tray", "tray-disconnected", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, argv[1]);
  app_indicator_set_title(indicator, "Corvex");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  gtk_main();
  g_object_unref(indicator);
  return 0;
}
