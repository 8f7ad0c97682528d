// corvex-login-window: the tray's sign-in window, a web view of the identity
// server's pages in a process of its own.
//
// The tray starts one process per window and keeps WebKitGTK out of its own
// address space: the libraries load here, for the minute a sign-in takes,
// and WebKit's helper processes end with this one. The request (URL, title,
// size) arrives as one line on standard input; the end of standard input
// (the tray closed the pipe, or the tray is gone) closes the window. The
// page gets no script message handler or any other way to reach a program,
// and nothing of the program's own is shown in the window.
//
// The window serves only the sign-in (client/login_window/navigation.h):
// a bar above the page shows the page's host, with a padlock for https;
// the page cannot lead the window to other pages, open a second window,
// download a file or get a device or a permission.
//
// Exit status 0 when the window was shown and is gone, 2 when none could be
// shown, 3 when the user asked for the sign-in in the browser, 4 when the
// window cannot serve (its first page did not load, its web process
// crashed); the reasons go to standard error. Takes no options.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "client/login_window/navigation.h"
#include "client/login_window_request/request.h"

namespace corvex::login_window {
namespace {

void say(std::string_view text) {
  // Nowhere else to say it.
  (void)write_all(STDERR_FILENO, "[corvex] 登录窗口: " + std::string(text) + "\n");
}

void set_window_icons() {
  GList* icons = nullptr;
  for (const char* path : {"/org/corvex/LoginWindow/icons/128x128.png",
                           "/org/corvex/LoginWindow/icons/128x128@2x.png"}) {
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path, nullptr))
      icons = g_list_append(icons, icon);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

// The window and what it knows of its page; lives for the program's run.
struct LoginWindow {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  GtkWidget* padlock = nullptr;
  GtkWidget* host = nullptr;
  // A page has been shown: failures from here on are the page's own, shown
  // in the window, and no longer the window's.
  bool first_page_shown = false;
  bool finishing = false;
  int exit_status = kExitClosed;
};

gboolean destroy_window(gpointer data) {
  auto& login = *static_cast<LoginWindow*>(data);
  if (login.window != nullptr) gtk_widget_destroy(login.window);
  return G_SOURCE_REMOVE;
}

// Ends the program with `status` (a second ending keeps the first status).
// The window goes from the main loop, not from within the web view's
// signal that asked for it.
void finish(LoginWindow& login, int status) {
  if (login.window == nullptr || login.finishing) return;
  login.finishing = true;
  login.exit_status = status;
  g_idle_add(destroy_window, &login);
}

// The window cannot serve the sign-in: the tray hands it to the browser.
void fail(LoginWindow& login, std::string_view why) {
  say(why);
  finish(login, kExitPageFailed);
}

// Standard input ended or failed: the tray wants the window closed, or is gone.
gboolean on_input(gint fd, GIOCondition, gpointer data) {
  char buffer[256];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  // Nothing else is expected; ignored.
  if (got > 0 || (got < 0 && errno == EINTR)) return G_SOURCE_CONTINUE;
  finish(*static_cast<LoginWindow*>(data), kExitClosed);
  return G_SOURCE_REMOVE;
}

// The bar follows the page: the user sees where a password would go.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& login = *static_cast<LoginWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  const Address address = address_of(uri ? uri : "");
  gtk_label_set_text(GTK_LABEL(login.host), address.host.c_str());
  gtk_widget_set_visible(login.padlock, address.secure);
}

// A page meant for a new window, loaded in this one once the web view is
// done with the request for that window: a load started from within its
// handler would be cancelled with the request.
struct PendingLoad {
  LoginWindow* login;
  std::string uri;
};

gboolean load_pending(gpointer data) {
  const std::unique_ptr<PendingLoad> pending(static_cast<PendingLoad*>(data));
  if (pending->login->window != nullptr) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(pending->login->view), pending->uri.c_str());
  }
  return G_SOURCE_REMOVE;
}

void load_here(LoginWindow& login, WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr) return;
  g_idle_add(load_pending, new PendingLoad{&login, uri});
}

// Where the page may take the window, what it may hand over as a download.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& login = *static_cast<LoginWindow*>(data);
  try {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // Server redirects come here too. The decision does not say which
        // frame the navigation is for, so a frame of the page is held to
        // the same rule; on an https page the web view blocks such frames
        // as mixed content anyway.
        WebKitURIRequest* request = webkit_navigation_action_get_request(
            webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        const char* uri = webkit_uri_request_get_uri(request);
        if (navigation_allowed(uri ? uri : "")) return FALSE;  // the web view's own rules
        webkit_policy_decision_ignore(decision);
        if (!login.first_page_shown) {
          fail(login, std::string("登录页地址不被允许: ") + (uri ? uri : ""));
        } else {
          say(std::string("拒绝打开 ") + (uri ? uri : ""));
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // No second window: a link meant for one opens here, under the
        // rules above.
        WebKitURIRequest* request = webkit_navigation_action_get_request(
            webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        webkit_policy_decision_ignore(decision);
        load_here(login, request);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // Whatever the web view would not show is a download: refused, so
        // that no page can put a file into the user's folders.
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* response =
            webkit_response_policy_decision_get_response(response_decision);
        SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
        char* disposition = nullptr;
        const bool attachment =
            headers != nullptr &&
            soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
            g_ascii_strcasecmp(disposition, "attachment") == 0;
        g_free(disposition);
        if (!attachment &&
            webkit_response_policy_decision_is_mime_type_supported(response_decision))
          return FALSE;
        const char* uri = webkit_uri_response_get_uri(response);
        say(std::string("拒绝下载 ") + (uri ? uri : ""));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      default:
        return FALSE;
    }
  } catch (const std::exception& e) {
    say(e.what());
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
}

// window.open() and the like: the page stays in this one view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  load_here(*static_cast<LoginWindow*>(data), webkit_navigation_action_get_request(action));
  return nullptr;
}

// Any download that starts after all (a link with a download attribute, a
// context menu) is cancelled before it has a file.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  say(std::string("拒绝下载 ") + (uri ? uri : ""));
  webkit_download_cancel(download);
}

// Camera, microphone, location, notifications and every other device or
// right a page may ask for: a sign-in needs none of them.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  say(std::string("拒绝权限请求: ") + G_OBJECT_TYPE_NAME(request));
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<LoginWindow*>(data)->first_page_shown = true;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto& login = *static_cast<LoginWindow*>(data);
  // A load that is stopped or replaced, or refused above, is no failure of
  // the page.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return FALSE;
  }
  if (!login.first_page_shown)
    fail(login, std::string("登录页无法加载: ") + (uri ? uri : "") + ": " + error->message);
  return FALSE;  // a later page's failure the web view shows itself
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  fail(*static_cast<LoginWindow*>(data), reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                             ? "网页进程超出内存限制"
                                             : "网页进程崩溃");
}

void on_open_in_browser(GtkButton*, gpointer data) {
  finish(*static_cast<LoginWindow*>(data), kExitToBrowser);
}

// Before the window's children go: nothing of the view reaches the bar,
// or the program's state, while they are torn down.
void on_destroy(GtkWidget*, gpointer data) {
  auto& login = *static_cast<LoginWindow*>(data);
  login.window = nullptr;
  g_signal_handlers_disconnect_by_data(login.view, &login);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(WEBKIT_WEB_VIEW(login.view)),
                                       &login);
  gtk_main_quit();
}

// The bar above the page: padlock, host, and the way out to the browser.
GtkWidget* make_bar(LoginWindow& login) {
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(bar), 4);
  login.padlock = gtk_image_new_from_icon_name("channel-secure-symbolic", GTK_ICON_SIZE_MENU);
  gtk_widget_set_tooltip_text(login.padlock, "安全连接(https)");
  gtk_widget_set_no_show_all(login.padlock, TRUE);
  login.host = gtk_label_new("");
  gtk_label_set_ellipsize(GTK_LABEL(login.host), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_xalign(GTK_LABEL(login.host), 0);
  gtk_label_set_selectable(GTK_LABEL(login.host), FALSE);
  GtkWidget* button = gtk_button_new_with_label("在浏览器中打开");
  g_signal_connect(button, "clicked", G_CALLBACK(on_open_in_browser), &login);
  gtk_box_pack_start(GTK_BOX(bar), login.padlock, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(bar), login.host, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(bar), button, FALSE, FALSE, 0);
  return bar;
}

int run(int argc, char** argv) {
  LineReader reader(STDIN_FILENO, 4096, kMaxRequestSize);
  std::string line;
  switch (reader.read_line(line)) {
    case LineReader::Status::kLine:
      break;
    case LineReader::Status::kEnd:
      return kExitClosed;  // the tray closed the window before it was shown
    case LineReader::Status::kTooLong:
      say("请求过长");
      return kExitRefused;
    case LineReader::Status::kError:
      say("读取请求失败: " + os_error_text(reader.last_error()));
      return kExitRefused;
  }
  const auto request = decode(line);
  if (!request) {
    say(request.error());
    return kExitRefused;
  }
  if (!g_uri_is_valid(request->url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    say("不是绝对 URL");
    return kExitRefused;
  }
  if (!gtk_init_check(&argc, &argv)) {
    say("无法打开显示");
    return kExitRefused;
  }
  LoginWindow login;
  // The web view comes first, so that WebKit's helper processes start while
  // the window is made. It draws without GL compositing: a sign-in form
  // needs no GPU, and so its first page is painted hundreds of milliseconds
  // sooner than under the default policy, which more than makes up for the
  // start of this program.
  login.view = webkit_web_view_new();
  auto* view = WEBKIT_WEB_VIEW(login.view);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &login);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &login);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &login);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &login);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &login);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &login);
  g_signal_connect(webkit_web_view_get_context(view), "download-started",
                   G_CALLBACK(on_download_started), &login);
  webkit_web_view_load_uri(view, request->url.c_str());

  set_window_icons();
  login.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(login.window), request->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(login.window), request->width, request->height);
  gtk_window_set_position(GTK_WINDOW(login.window), GTK_WIN_POS_CENTER);
  g_signal_connect(login.window, "destroy", G_CALLBACK(on_destroy), &login);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), make_bar(login), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE,
                     0);
  gtk_box_pack_start(GTK_BOX(column), login.view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(login.window), column);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), &login);
  on_uri_changed(view, nullptr, &login);

  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input,
                &login);
  gtk_widget_show_all(login.window);
  // The page has the keyboard, as in a browser: the identity server's form
  // puts the cursor into its first field, and typing goes there.
  gtk_widget_grab_focus(login.view);
  gtk_main();
  return login.exit_status;
}

}  // namespace
}  // namespace corvex::login_window

int main(int argc, char** argv) {
  try {
    return corvex::login_window::run(argc, argv);
  } catch (const std::exception& e) {
    corvex::login_window::say(e.what());
    return corvex::login_window::kExitRefused;
  }
}
