// The process entry: GTK on a plain GApplication.
//
// Not GtkApplication: where no session manager owns its name (a minimal
// window-manager session, a desktop without gnome-session), GtkApplication's
// start-up creates a proxy for the desktop portal's Inhibit interface with a
// blocking call that has the bus start xdg-desktop-portal and waits for its
// answer, up to 25 s, before the tray is built. In a session with no desktop
// behind it the portal answers late or never. The tray uses nothing of what
// GtkApplication adds (session inhibits, application windows, menus), so the
// start does not ask for the portal at all.
#include <gtk/gtk.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "client/app/app.h"
#include "client/app/command_line.h"
#include "client/common/guarded.h"
#include "client/gtk/desktop_gtk.h"
#include "client/shell/gobject_ptr.h"

namespace corvex {
namespace {

// A later start hands the running instance the launcher's X11 start-up id
// (as GtkApplication does) and Wayland's activation token, so that the
// status window that start asks for may be raised.
struct LaunchedApp {
  GApplication parent;
  // GDK takes DESKTOP_STARTUP_ID out of the environment when it opens the
  // display, so it is kept from before (owned, g_free).
  gchar* startup_id;
};
struct LaunchedAppClass {
  GApplicationClass parent_class;
};
G_DEFINE_TYPE(LaunchedApp, launched_app, G_TYPE_APPLICATION)

void add_text(GVariantBuilder* builder, const char* key, const char* value) {
  if (value && *value && g_utf8_validate(value, -1, nullptr))
    g_variant_builder_add(builder, "{sv}", key, g_variant_new_string(value));
}

void launched_app_add_platform_data(GApplication* application, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(launched_app_parent_class)->add_platform_data(application, builder);
  add_text(builder, "desktop-startup-id", reinterpret_cast<LaunchedApp*>(application)->startup_id);
  add_text(builder, "activation-token", g_getenv("XDG_ACTIVATION_TOKEN"));
}

void launched_app_finalize(GObject* object) {
  g_free(reinterpret_cast<LaunchedApp*>(object)->startup_id);
  G_OBJECT_CLASS(launched_app_parent_class)->finalize(object);
}

void launched_app_class_init(LaunchedAppClass* type) {
  G_OBJECT_CLASS(type)->finalize = launched_app_finalize;
  G_APPLICATION_CLASS(type)->add_platform_data = launched_app_add_platform_data;
}

void launched_app_init(LaunchedApp*) {}

void report_failure(const std::string& description) {
  const std::string line = "构建 corvex 失败: " + description + "\n";
  (void)write_all(STDERR_FILENO, line);  // nowhere else to report it
}

// What the running instance keeps between the GApplication signals.
struct Instance {
  std::shared_ptr<GtkDesktop> desktop;
  ShellHandle shell;
  std::unique_ptr<Application> app;  // once set up
};

void on_startup(GApplication* application, gpointer data) {
  auto* instance = static_cast<Instance*>(data);
  try {
    instance->desktop = std::make_shared<GtkDesktop>(application);
    instance->shell = ShellHandle::create(instance->desktop);
    auto app = Application::setup(instance->shell);
    if (!app) {
      report_failure(app.error());
      return;
    }
    instance->app = std::move(*app);
    // Nothing but "退出" ends the program: it lives on without any window.
    g_application_hold(application);
  } catch (const std::exception& e) {
    report_failure(e.what());
  }
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  const auto* instance = static_cast<const Instance*>(data);
  if (!g_application_command_line_get_is_remote(command_line)) return instance->app ? 0 : 1;
  if (!instance->app) return 1;
  int status = 1;  // stays when the answer fails
  guarded("处理重复启动失败", [&] { status = instance->app->on_second_instance(command_line); });
  return status;
}

// Without a display GTK cannot start, but a second start still only has to
// pass its command line on: a plain GApplication with the same id does that
// over the session bus. The exit status of the hand-over, or nothing when no
// instance runs (or the bus cannot be reached) and start-up has failed.
std::optional<int> hand_over_without_display(int argc, char** argv) {
  GObjectPtr<GApplication> application(
      g_application_new(Application::kApplicationId, G_APPLICATION_HANDLES_COMMAND_LINE));
  if (!g_application_register(application.get(), nullptr, nullptr) ||
      !g_application_get_is_remote(application.get())) {
    return std::nullopt;
  }
  return g_application_run(application.get(), argc, argv);
}

}  // namespace

int Application::run(int argc, char** argv) {
  // --status and the other commands only ask the running instance; they
  // need no display and never start a tray.
  if (const auto status = CommandLine::run_client(argc, argv, kApplicationId)) return *status;

  GObjectPtr<GApplication> application(
      G_APPLICATION(g_object_new(launched_app_get_type(), "application-id", kApplicationId, "flags",
                                 G_APPLICATION_HANDLES_COMMAND_LINE, nullptr)));
  GApplication* app = application.get();

  reinterpret_cast<LaunchedApp*>(app)->startup_id = g_strdup(g_getenv("DESKTOP_STARTUP_ID"));
  if (!gtk_init_check(&argc, &argv)) {
    // The running instance needs no display from a later start, only the
    // session bus: hand over to it when there is one.
    if (const auto status = hand_over_without_display(argc, argv)) return *status;
    report_failure("无法打开显示");
    return 1;
  }

  Instance instance;
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), &instance);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), &instance);

  // Registering on the session bus is the single-instance guard: when the id
  // is taken, this process becomes a remote that hands its command line over
  // and exits, g_application_run doing the hand-over, with the status the
  // running instance gives it. In the first instance registering runs the
  // start-up (and so the set-up step).
  GError* raw = nullptr;
  if (!g_application_register(app, nullptr, &raw)) {
    GErrorPtr error(raw);
    report_failure(error ? error->message : "无法注册到会话总线");
    return 1;
  }
  if (g_application_get_is_remote(app)) return g_application_run(app, argc, argv);

  const int status = g_application_run(app, argc, argv);

  // Workers may still hold handles: from now on their posts are dropped.
  instance.shell.close();
  if (!instance.app) return status != 0 ? status : 1;
  return instance.desktop->exit_code();
}

}  // namespace corvex
