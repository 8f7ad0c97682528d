/*
 * Stands in for systemd-resolved in two ways: a D-Bus object that turns each per-link call into a
 * line of text, and a bind mount that puts other content over a file such as /etc/resolv.conf. The
 * serving thread formats and checks a call, stores its line under mutex_, replies and wakes the
 * waiting test. ResolvedMachine sets up both together, so a client finds the service and a
 * matching resolver configuration.
 */
#include "tests/support/standin_resolved.h"

#include <arpa/inet.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/dbus_call.h"

namespace corvex::test {
namespace {

// The "xml" delimiter is needed because types such as "a(iay)" contain a parenthesis followed by a
// quote, which would end a plain raw string early.
constexpr char kManagerXml[] = R"xml(
<node>
  <interface name="org.freedesktop.resolve1.Manager">
    <method name="SetLinkDNS">
      <arg name="ifindex" type="i" direction="in"/>
      <arg name="addresses" type="a(iay)" direction="in"/>
    </method>
    <method name="SetLinkDomains">
      <arg name="ifindex" type="i" direction="in"/>
      <arg name="domains" type="a(sb)" direction="in"/>
    </method>
    <method name="SetLinkDefaultRoute">
      <arg name="ifindex" type="i" direction="in"/>
      <arg name="enable" type="b" direction="in"/>
    </method>
    <method name="RevertLink">
      <arg name="ifindex" type="i" direction="in"/>
    </method>
  </interface>
</node>)xml";

constexpr char kPath[] = "/org/freedesktop/resolve1";

// The call as a line of text, or the reason resolved would refuse it.
std::string describe(const char* method, GVariant* parameters, std::string& refusal) {
  gint32 index = 0;
  g_variant_get_child(parameters, 0, "i", &index);
  // Formatting goes on after a refusal, so the recorded line is still complete. A bad address
  // found later replaces this reason.
  if (index < 1) refusal = "invalid interface index";
  std::string line = std::string(method) + " " + std::to_string(index);
  if (g_strcmp0(method, "SetLinkDNS") == 0) {
    GVariantIter* list = nullptr;
    g_variant_get_child(parameters, 1, "a(iay)", &list);
    gint32 family = 0;
    GVariant* bytes = nullptr;
    // The iterator releases bytes before each new turn and at the end, so it is not released here.
    // Leaving the loop early would leak the current one.
    while (g_variant_iter_loop(list, "(i@ay)", &family, &bytes)) {
      gsize size = 0;
      const void* data = g_variant_get_fixed_array(bytes, &size, 1);
      char text[INET6_ADDRSTRLEN] = "?";
      // The family and the length have to agree, because inet_ntop reads 4 or 16 bytes going by
      // the family alone. An IPv4 entry with 16 bytes is refused and shows as "?" in the line.
      const bool fits = (family == AF_INET && size == 4) || (family == AF_INET6 && size == 16);
      if (!fits) {
        refusal = "invalid address";
      } else {
        ::inet_ntop(family, data, text, sizeof text);
      }
      line += std::string(" ") + text;
    }
    g_variant_iter_free(list);
  } else if (g_strcmp0(method, "SetLinkDomains") == 0) {
    GVariantIter* list = nullptr;
    g_variant_get_child(parameters, 1, "a(sb)", &list);
    const gchar* name = nullptr;
    gboolean routing_only = FALSE;
    while (g_variant_iter_loop(list, "(&sb)", &name, &routing_only)) {
      // A routing-only domain gets the "~" that resolved's own configuration uses:
      // ("corp.example", true) is written as "~corp.example".
      line += std::string(" ") + (routing_only ? "~" : "") + name;
    }
    g_variant_iter_free(list);
  } else if (g_strcmp0(method, "SetLinkDefaultRoute") == 0) {
    gboolean enable = FALSE;
    g_variant_get_child(parameters, 1, "b", &enable);
    line += enable ? " true" : " false";
  }
  return line;
}

}  // namespace

StandInResolved::StandInResolved(const PrivateSystemBus& bus)
    : thread_(std::make_unique<ServingThread>(
          "stand-in resolved", [this, &bus] { serve(bus); }, [this] { connection_.reset(); })) {}

StandInResolved::~StandInResolved() = default;

void StandInResolved::serve(const PrivateSystemBus& bus) {
  connection_ = bus.connect();
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  serve_object(connection_.get(), "org.freedesktop.resolve1", kPath, kManagerXml, vtable, this);
}

void StandInResolved::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* method, GVariant* parameters,
                                GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StandInResolved*>(data);
  std::string refusal;
  const std::string line = describe(method, parameters, refusal);
  {
    std::lock_guard lock(self->mutex_);
    // Refused calls are stored too, and before the reply, so a client that has its answer can be
    // sure that calls() includes it.
    self->calls_.push_back(line);
  }
  // None of the declared methods has an output, so success is an empty reply.
  if (refusal.empty()) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                               refusal.c_str());
  }
  self->changed_.notify_all();
}

std::vector<std::string> StandInResolved::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool StandInResolved::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The count covers refused calls as well as accepted ones.
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

FileOverlay::FileOverlay(const std::string& target, const std::string& text) : target_(target) {
  const auto source = dir_ / "overlay";
  write_file(source, text);
  // A bind mount hides the target without changing its content. The target has to exist already
  // and the process needs CAP_SYS_ADMIN for its mount namespace; otherwise this throws with the
  // system's reason.
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("bind-mount over " + target + ": " + std::strerror(errno));
  }
}

// MNT_DETACH takes the overlay off the path even while some process still has the file open. A
// destructor has no good way to report a failure, so the result is dropped.
FileOverlay::~FileOverlay() { (void)::umount2(target_.c_str(), MNT_DETACH); }

ResolvedMachine::ResolvedMachine()
    : resolved_(std::make_unique<StandInResolved>(bus_)),
      resolv_conf_("/etc/resolv.conf",
                   "# resolved's stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\n") {}

}  // namespace corvex::test
