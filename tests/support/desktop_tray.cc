/*
 * Plays the desktop's half of a tray over D-Bus, in two parts. TrayWatcher answers registrations
 * and passes each item through a mutex-guarded queue to the test thread blocked in wait_for_item.
 * TrayItemClient takes such an item and calls back to its owner: it reads the menu's path once
 * when built, then fetches the layout afresh for each menu or entry call. A click needs an id from
 * that layout, so an entry is looked up before it is clicked.
 */
#include "tests/support/desktop_tray.h"

#include <stdexcept>
#include <utility>

#include "tests/support/dbus_call.h"

namespace corvex::test {
namespace {

constexpr char kWatcherXml[] = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Turns one layout node, (id, properties, children), into a MenuNode. A property that is absent or
// has another type makes its lookup fail, which leaves the default from MenuNode in place.
MenuNode parse_node(GVariant* node) {
  MenuNode result;
  GVariant* raw_props = nullptr;
  GVariant* raw_children = nullptr;
  // The @ formats hand out new references, which the two VariantPtrs below release. The children
  // are not walked, so entries of a submenu do not appear in the result.
  g_variant_get(node, "(i@a{sv}@av)", &result.id, &raw_props, &raw_children);
  VariantPtr props(raw_props), children(raw_children);
  // "&s" lends a pointer into props instead of copying, so each text is copied into the result
  // while props is alive.
  const gchar* text = nullptr;
  if (g_variant_lookup(props.get(), "type", "&s", &text)) result.type = text;
  if (g_variant_lookup(props.get(), "label", "&s", &text)) result.label = text;
  if (g_variant_lookup(props.get(), "toggle-type", "&s", &text)) result.toggle_type = text;
  // The "b" format writes a gboolean, which is an int; a C++ bool here would be too small for it.
  gboolean flag = FALSE;
  if (g_variant_lookup(props.get(), "enabled", "b", &flag)) result.enabled = flag;
  if (g_variant_lookup(props.get(), "visible", "b", &flag)) result.visible = flag;
  gint32 state = 0;
  if (g_variant_lookup(props.get(), "toggle-state", "i", &state)) result.toggle_state = state;
  return result;
}

}  // namespace

TrayWatcher::TrayWatcher()
    : thread_(std::make_unique<ServingThread>(
          "tray watcher", [this] { serve(); }, [this] { connection_.reset(); })) {}

TrayWatcher::~TrayWatcher() = default;

void TrayWatcher::serve() {
  connection_ = private_session_connection();
  static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
  serve_object(connection_.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
               kWatcherXml, vtable, this);
}

// Handles both registration methods. Only an item's registration changes state; a host's is just
// answered.
void TrayWatcher::on_method(GDBusConnection* connection, const gchar* sender, const gchar*,
                            const gchar*, const gchar* method, GVariant* parameters,
                            GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<TrayWatcher*>(data);
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // An item names either its object path or its bus name.
    StatusItem item = service[0] == '/' ? StatusItem{sender, service}
                                        : StatusItem{service, "/StatusNotifierItem"};
    {
      std::lock_guard lock(self->mutex_);
      // Built before the move below empties item. A service of "/a/b" from sender ":1.7" is kept
      // as ":1.7/a/b", while "org.x" becomes "org.x/StatusNotifierItem". Nothing removes from this
      // list, whereas pending_ shrinks as the test takes items.
      self->registered_.push_back(item.bus_name + item.path);
      self->pending_.push_back(std::move(item));
    }
    self->changed_.notify_all();
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
  }
  // Reached for either method, since a caller waiting for a reply would otherwise block until its
  // timeout. Null stands for an empty result.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayWatcher::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* property, GError**, gpointer data) {
  auto* self = static_cast<TrayWatcher*>(data);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The one property left of the three declared in the XML is the list of registered items. The
  // lock is held while the strings are copied into the builder.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  std::lock_guard lock(self->mutex_);
  for (const auto& item : self->registered_) g_variant_builder_add(&items, "s", item.c_str());
  return g_variant_builder_end(&items);
}

StatusItem TrayWatcher::wait_for_item(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before the first sleep, so an item that registered before this call is
  // returned at once. Items come out in order of registration, each one once.
  if (!changed_.wait_for(lock, limit, [this] { return !pending_.empty(); })) {
    throw std::runtime_error("no status-notifier item registered in time");
  }
  StatusItem item = std::move(pending_.front());
  pending_.pop_front();
  return item;
}

std::size_t TrayWatcher::registered_count() {
  std::lock_guard lock(mutex_);
  return registered_.size();
}

TrayItemClient::TrayItemClient(StatusItem item) : item_(std::move(item)) {
  GError* error = nullptr;
  bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus_) throw std::runtime_error(take_error(error));
  // Needs bus_ and item_ to be set already. A missing or non-string Menu property makes the
  // constructor throw.
  menu_path_ = property("Menu");
}

TrayItemClient::~TrayItemClient() = default;

std::string TrayItemClient::property(const char* name) const {
  // Properties.Get wraps its answer in a variant, so the reply is unpacked twice: the tuple first,
  // then the value whose type is checked.
  VariantPtr reply = call(bus_.get(), item_.bus_name, item_.path, "org.freedesktop.DBus.Properties",
                          "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  GVariant* raw = nullptr;
  g_variant_get(reply.get(), "(v)", &raw);
  VariantPtr value(raw);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    throw std::runtime_error(std::string("property ") + name + " is not a string");
  }
  return g_variant_get_string(value.get(), nullptr);
}

std::vector<MenuNode> TrayItemClient::menu() const {
  // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list asks for every
  // property.
  VariantPtr reply =
      call(bus_.get(), item_.bus_name, menu_path_, "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  GVariant* raw_root = nullptr;
  guint32 revision = 0;
  g_variant_get(reply.get(), "(u@(ia{sv}av))", &revision, &raw_root);
  VariantPtr root(raw_root);
  // Index 2 of (ia{sv}av) is the root's child list; the root itself is not reported.
  VariantPtr children(g_variant_get_child_value(root.get(), 2));
  std::vector<MenuNode> nodes;
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    // Each element of an "av" is a variant box around the node, which has to be opened before
    // parse_node can match its format.
    VariantPtr boxed(g_variant_get_child_value(children.get(), i));
    VariantPtr node(g_variant_get_variant(boxed.get()));
    nodes.push_back(parse_node(node.get()));
  }
  return nodes;
}

void TrayItemClient::click(int id) const {
  (void)call(bus_.get(), item_.bus_name, menu_path_, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
}

// Compares the whole label exactly, and the first match wins when two entries share one.
MenuNode TrayItemClient::entry(const std::string& label) const {
  for (const MenuNode& node : menu()) {
    if (node.label == label) return node;
  }
  throw std::runtime_error("no menu entry labelled " + label);
}

}  // namespace corvex::test
