/*
 * Finds a program's tray item by process id, records the text of one menu entry as it changes, and
 * turns icon and menu into values a test can compare. The recorder does its bus work on a thread
 * of its own: it subscribes to menu changes, reads the menu once for the first text, then appends
 * a text for each update of that entry. Waiting threads share the list of texts with it under a
 * mutex and are woken through a condition variable. The remaining functions keep no state and work
 * on a menu already read or on properties fetched at the call.
 */
#include "tests/support/e2e_tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "client/shell/gobject_ptr.h"
#include "tests/support/dbus_call.h"
#include "tests/support/desktop_session.h"

namespace corvex::test {
namespace {

// Null when the file is missing or unreadable, as the error is dropped; callers take that as "no
// match" rather than a failure.
GObjectPtr<GdkPixbuf> load_image(const std::string& path) {
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_file(path.c_str(), nullptr));
}

bool same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
  if (!a || !b) return false;
  const gsize size = gdk_pixbuf_get_byte_length(a);
  // Equal lengths must be established before the comparison below, which reads `size` bytes from
  // both buffers.
  if (gdk_pixbuf_get_byte_length(b) != size || gdk_pixbuf_get_width(a) != gdk_pixbuf_get_width(b) ||
      gdk_pixbuf_get_n_channels(a) != gdk_pixbuf_get_n_channels(b)) {
    return false;
  }
  return std::string_view(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(a)), size) ==
         std::string_view(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(b)), size);
}

}  // namespace

// Items of other processes are taken from the watcher and dropped. The wait's limit starts anew
// for each item, and its exception is what ends the loop when no further item comes.
StatusItem wait_for_item_of(TrayWatcher& watcher, pid_t pid) {
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) throw std::runtime_error(take_error(error));
  for (;;) {
    StatusItem item = watcher.wait_for_item();
    if (owner_pid(bus.get(), item.bus_name) == pid) return item;
  }
}

StatusRecorder::StatusRecorder(const StatusItem& item,
                               std::function<void(const std::string&)> on_status)
    : on_status_(std::move(on_status)),
      thread_(std::make_unique<ServingThread>(
          "status recorder", [this, item] { serve(item); },
          [this] {
            // The id is still 0 if serve() failed before subscribing. The subscription goes before
            // the connection it belongs to, and its callback holds a plain pointer to this
            // recorder.
            if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
            bus_.reset();
          })) {}

StatusRecorder::~StatusRecorder() = default;

void StatusRecorder::serve(const StatusItem& item) {
  // A connection of its own, so that signals are dispatched on this
  // thread's context whatever the test's thread does.
  bus_ = private_session_connection();

  const VariantPtr menu_reply =
      call(bus_.get(), item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
  GVariant* raw = nullptr;
  // "v" hands out a new reference, which menu_path takes over and releases.
  g_variant_get(menu_reply.get(), "(v)", &raw);
  const VariantPtr menu_path(raw);
  const std::string path = g_variant_get_string(menu_path.get(), nullptr);

  subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), item.bus_name.c_str(), "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
      path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  // The bus handles a connection's messages in order: once this answer is
  // back, the subscription's match rule is in place, so the layout read
  // next is the state from which every later change is announced.
  (void)call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetId", nullptr, "(s)");

  // An item may register before its menu is exported.
  TrayItemClient reader(item);
  std::vector<MenuNode> menu;
  wait_until(
      [&] {
        try {
          return (menu = reader.menu()).size() >= 3;
        } catch (const std::runtime_error&) {
          return false;  // not on the bus yet
        }
      },
      "the tray menu", std::chrono::minutes(1));
  // Updates name entries by id, not position, so the third entry's id is kept for on_signal to
  // compare with. Its present label becomes the first recorded text.
  status_id_ = menu[2].id;
  add(menu[2].label);
}

void StatusRecorder::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GVariant* parameters, gpointer data) {
  auto* self = static_cast<StatusRecorder*>(data);
  try {
    GVariant* raw_updated = nullptr;
    GVariant* raw_removed = nullptr;
    // Both "@" formats yield references of our own. The removed properties are unpacked only to be
    // released; a label that is removed adds no text.
    g_variant_get(parameters, "(@a(ia{sv})@a(ias))", &raw_updated, &raw_removed);
    const VariantPtr updated(raw_updated), removed(raw_removed);
    GVariantIter iter;
    g_variant_iter_init(&iter, updated.get());
    gint32 id = 0;
    GVariant* raw_props = nullptr;
    while (g_variant_iter_next(&iter, "(i@a{sv})", &id, &raw_props)) {
      const VariantPtr props(raw_props);
      const gchar* label = nullptr;
      // "&s" lends a pointer into props, valid only until the end of this pass; add() takes it as
      // a std::string. Updates without a label, such as a change of "enabled" alone, are passed
      // over.
      if (id == self->status_id_ && g_variant_lookup(props.get(), "label", "&s", &label))
        self->add(label);
    }
  } catch (const std::exception&) {
    // Nothing may unwind into GLib; a lost text shows up as a failed wait.
  }
}

void StatusRecorder::add(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
  }
  // The lock is already released here, so the callback may itself call texts() without deadlock.
  changed_.notify_all();
  if (on_status_) on_status_(text);
}

std::vector<std::string> StatusRecorder::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

// Returns the position of the first match at or after `from`; texts recorded before the call count
// too. With "a", "b", "a" recorded, waiting for "a" from 0 gives 0 and from 1 gives 2, so passing
// the last result plus one waits for the next occurrence. A `from` past the end simply waits for
// more texts.
std::size_t StatusRecorder::wait_for(const std::string& text, std::size_t from,
                                     std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  std::size_t found = 0;
  const bool seen = changed_.wait_for(lock, limit, [&] {
    for (std::size_t i = from; i < texts_.size(); ++i) {
      if (texts_[i] == text) {
        found = i;
        return true;
      }
    }
    return false;
  });
  if (!seen) {
    std::string shown;
    for (const auto& t : texts_) shown += "\n  " + t;
    throw std::runtime_error("the status line never showed " + text + " (from position " +
                             std::to_string(from) + "); it showed:" + shown);
  }
  return found;
}

// Judges by pixels, not by the icon's name. An icon that cannot be loaded matches none of the
// three and also gives "unknown".
std::string icon_kind(const TrayItemClient& tray) {
  const auto shown =
      load_image(tray.property("IconThemePath") + "/" + tray.property("IconName") + ".png");
  for (const char* kind : {"connected", "working", "disconnected"}) {
    const auto built =
        load_image(std::string(CORVEX_BINARY_DIR) + "/client/resources/tray-" + kind + ".png");
    if (same_pixels(shown.get(), built.get())) return kind;
  }
  return "unknown";
}

// The result follows the order of `labels`: with only the first of the three enabled it is {true,
// false, false}.
std::array<bool, 3> actions(const std::vector<MenuNode>& menu) {
  std::array<bool, 3> states{};
  const std::array<std::string, 3> labels = {"连接", "断开", "重连"};
  // Kept apart from `states`, where a disabled entry and an absent one would both read false.
  std::array<bool, 3> found{};
  for (const MenuNode& node : menu) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (node.label == labels[i]) {
        states[i] = node.enabled;
        found[i] = true;
      }
    }
  }
  if (found != std::array<bool, 3>{true, true, true})
    throw std::runtime_error("the menu lacks a connection item");
  return states;
}

// Hidden entries are left out. A ticked, disabled check item labelled "A" becomes "  [x] A
// (disabled)"; any toggle state other than 1, the default -1 included, shows as "[ ]".
std::string menu_picture(const std::vector<MenuNode>& menu, const std::string& icon) {
  std::string text;
  for (const MenuNode& node : menu) {
    if (!node.visible) continue;
    if (node.type == "separator") {
      text += "  ────────\n";
      continue;
    }
    std::string line = "  ";
    if (node.toggle_type == "checkmark") line += node.toggle_state == 1 ? "[x] " : "[ ] ";
    line += node.label;
    if (!node.enabled) line += "   (disabled)";
    text += line + "\n";
  }
  return text + "icon: " + icon + "\n";
}

// False when either image fails to load, so a caller may poll this while the icon file is still
// being written.
bool shows_image_file(const TrayItemClient& tray, const std::filesystem::path& image) {
  const std::string shown_file =
      tray.property("IconThemePath") + "/" + tray.property("IconName") + ".png";
  GObjectPtr<GdkPixbuf> shown(gdk_pixbuf_new_from_file(shown_file.c_str(), nullptr));
  GObjectPtr<GdkPixbuf> wanted(gdk_pixbuf_new_from_file(image.c_str(), nullptr));
  if (!shown || !wanted) return false;
  const gsize size = gdk_pixbuf_get_byte_length(wanted.get());
  return gdk_pixbuf_get_byte_length(shown.get()) == size &&
         std::string_view(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(shown.get())),
                          size) ==
             std::string_view(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(wanted.get())),
                              size);
}

}  // namespace corvex::test
