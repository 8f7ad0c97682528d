// Blocking session-bus calls for the test fixtures that play a tray host or
// look at the bus: owned replies, errors as exceptions, private connections.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "client/shell/gobject_ptr.h"

namespace corvex::test {

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The error's message (taking ownership of it), or "unknown error".
std::string take_error(GError* error);

// Calls `method` and returns the reply, checked against `reply_type` unless
// that is null; throws with the method's name and the bus's error.
VariantPtr call(GDBusConnection* bus, const std::string& name, const std::string& path,
                const char* interface, const char* method, GVariant* args, const char* reply_type);

// The process id of the owner of `name`, or -1 when it has none.
pid_t owner_pid(GDBusConnection* bus, const std::string& name);

// Serves one object on `bus` and owns `name` for it: the object at `path`
// with the single interface described by `xml`, its calls (and property
// reads, when the vtable has them) dispatched with `user_data` on the
// thread-default main context of the calling thread. Throws when the XML
// is bad, the path is taken or the name is owned already.
void serve_object(GDBusConnection* bus, const char* name, const char* path, const char* xml,
                  const GDBusInterfaceVTable& vtable, gpointer user_data);

// A new connection to the session bus, not the shared one: its messages are
// dispatched on the thread-default main context of the calling thread, so a
// fixture's own thread can serve it whatever the test's thread does.
GObjectPtr<GDBusConnection> private_session_connection();

}  // namespace corvex::test
