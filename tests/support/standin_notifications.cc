/*
 * Takes the place of the desktop's notification server on the session bus and keeps what each
 * Notify call said. The serving thread handles the D-Bus calls and appends the content and the ids
 * of a notice to two parallel lists under mutex_, then wakes whoever waits on changed_. Tests wait
 * for a number of notices first and then take copies of the lists. Closing a notice is
 * acknowledged but leaves the lists as they are.
 */
#include "tests/support/standin_notifications.h"

#include <gio/gio.h>

#include <stdexcept>

#include "tests/support/dbus_call.h"

namespace corvex::test {
namespace {

constexpr char kNotificationsXml[] = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
  </interface>
</node>)";

}  // namespace

// thread_ is the last member, so the mutex, the lists and the id counter are ready before the
// first call can come in.
NotificationServer::NotificationServer()
    : thread_(std::make_unique<ServingThread>(
          "stand-in notification server", [this] { serve(); }, [this] { connection_.reset(); })) {}

NotificationServer::~NotificationServer() = default;

void NotificationServer::serve() {
  connection_ = private_session_connection();
  // The interface declares no properties, so the read and write slots stay null.
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  serve_object(connection_.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
               kNotificationsXml, vtable, this);
}

void NotificationServer::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* method, GVariant* parameters,
                                   GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<NotificationServer*>(data);
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    // The null entry marks the end of the array for "^as". Body text is the only capability
    // offered, so a client that checks will not count on action buttons.
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    return;
  }
  if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "stand-in", "corvex tests", "1", "1.2"));
    return;
  }
  if (g_strcmp0(method, "CloseNotification") == 0) {
    // A null value sends an empty reply, which fits a method without output arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // What gets this far is treated as Notify, the one declared method not handled above. A method
  // added to the XML needs its own branch before this point, or its arguments would be unpacked
  // with the wrong format.
  const gchar *app_name = nullptr, *app_icon = nullptr, *summary = nullptr, *body = nullptr;
  guint32 replaces = 0;
  gint32 timeout = 0;
  GVariant* raw_actions = nullptr;
  GVariant* raw_hints = nullptr;
  // "&s" lends strings that live as long as parameters, while "@as" and "@a{sv}" hand out new
  // references that have to be released; the two VariantPtr objects below hold them.
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &app_icon, &summary,
                &body, &raw_actions, &raw_hints, &timeout);
  VariantPtr actions(raw_actions), hints(raw_hints);
  ReceivedNotification notification{app_name, app_icon, summary, body, ""};
  const gchar* entry = nullptr;
  // The look-up fails when the hint is missing or is not a string, and desktop_entry then stays
  // empty.
  if (g_variant_lookup(hints.get(), "desktop-entry", "&s", &entry))
    notification.desktop_entry = entry;
  guint32 id = 0;
  {
    std::lock_guard lock(self->mutex_);
    self->received_.push_back(std::move(notification));
    // A notice that replaces a shown one keeps its id, as the contract has it.
    id = replaces != 0 ? replaces : ++self->last_id_;
    self->ids_.push_back({id, replaces});
  }
  // Waiters are woken before the reply is sent, so a test may go on before the client knows its
  // id.
  self->changed_.notify_all();
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

// A copy is returned. ids() and received() lock separately, so a notice arriving between the two
// calls makes the later list longer.
std::vector<NotificationIds> NotificationServer::ids() {
  std::lock_guard lock(mutex_);
  return ids_;
}

std::vector<ReceivedNotification> NotificationServer::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

bool NotificationServer::wait_for(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Notices that replace another count as well, since each Notify adds an entry.
  return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

}  // namespace corvex::test
