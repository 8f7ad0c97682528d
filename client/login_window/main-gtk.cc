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
// Exit status 0 when the window was shown and is gone, 2 when none could be
// shown (the reason on standard error). Takes no options.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>

#include "client/login_window/request.h"
#include "protocol/io.h"

namespace corvex::login_window {
namespace {

void say(std::string_view text) {
  (void)write_all(STDERR_FILENO, "[corvex] 登录窗口: " + std::string(text) + "\n");  // nowhere else to say it
}

void set_window_icons() {
  GList* icons = nullptr;
  for (const char* path : {"/org/corvex/LoginWindow/icons/128x128.png", "/org/corvex/LoginWindow/icons/128x128@2x.png"}) {
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path, nullptr)) icons = g_list_append(icons, icon);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

// Standard input ended or failed: the tray wants the window closed, or is gone.
gboolean on_input(gint fd, GIOCondition, gpointer window) {
  char buffer[256];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0 || (got < 0 && errno == EINTR)) return G_SOURCE_CONTINUE;  // nothing else is expected; ignored
  gtk_widget_destroy(GTK_WIDGET(window));
  return G_SOURCE_REMOVE;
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
  // The web view comes first, so that WebKit's helper processes start while
  // the window is made. It draws without GL compositing: a sign-in form
  // needs no GPU, and so its first page is painted hundreds of milliseconds
  // sooner than under the default policy, which more than makes up for the
  // start of this program.
  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), request->url.c_str());

  set_window_icons();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), request->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), request->width, request->height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);

  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, window);
  gtk_widget_show_all(window);
  gtk_main();
  return kExitClosed;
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
