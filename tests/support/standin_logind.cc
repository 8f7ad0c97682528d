/*
 * Answers Inhibit with the write end of a pipe and learns from a hang-up on the kept read end that
 * the client let go of the lock. The D-Bus callbacks run on the serving thread and append to two
 * lists under mutex_, while the test reads them and waits on changed_ from its own thread. Both
 * lists grow together, so one index means the same call in each. Sleep signals go the other way,
 * sent from the test's thread over the same connection.
 */
#include "tests/support/standin_logind.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/dbus_call.h"

namespace corvex::test {
namespace {

// The four "s" inputs have to agree with the format string that on_method unpacks, and the "h"
// output with the "(h)" it replies with.
constexpr char kManagerXml[] = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg name="what" type="s" direction="in"/>
      <arg name="who" type="s" direction="in"/>
      <arg name="why" type="s" direction="in"/>
      <arg name="mode" type="s" direction="in"/>
      <arg name="fd" type="h" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg name="start" type="b"/></signal>
    <property name="InhibitDelayMaxUSec" type="t" access="read"/>
  </interface>
</node>)";

constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kInterface[] = "org.freedesktop.login1.Manager";

// True when the other end of the pipe is closed (everywhere).
bool write_end_closed(int read_end, std::chrono::milliseconds limit) {
  pollfd fd{read_end, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(limit.count()));
  // POLLHUP is reported without being asked for, and on a pipe's read end it means that no process
  // has a write end open. A timeout (0) and a failed poll (-1) both count as not closed, and so
  // does a wake-up caused only by bytes written into the pipe.
  return ready > 0 && (fd.revents & POLLHUP);
}

}  // namespace

// The members the callbacks use are declared before thread_, so they exist by the time the thread
// starts. The serving function holds the bus by reference.
StandInLogind::StandInLogind(const PrivateSystemBus& bus, Locks locks,
                             std::optional<std::chrono::microseconds> delay_limit)
    : locks_(locks),
      delay_limit_(delay_limit),
      thread_(std::make_unique<ServingThread>(
          "stand-in logind", [this, &bus] { serve(bus); }, [this] { connection_.reset(); })) {}

StandInLogind::~StandInLogind() = default;

void StandInLogind::serve(const PrivateSystemBus& bus) {
  connection_ = bus.connect();
  // The slots are method call, property read and property write; the last is null because the one
  // property is read-only. The object passes itself as user data, which the static callbacks cast
  // back.
  static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
  serve_object(connection_.get(), "org.freedesktop.login1", kPath, kManagerXml, vtable, this);
}

void StandInLogind::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StandInLogind*>(data);
  if (g_strcmp0(method, "Inhibit") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  // "&s" lends pointers into parameters without copying; the strings of InhibitCall make the
  // copies that outlive this call.
  g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
  if (self->locks_ == Locks::kRefused) {
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({what, who, why, mode});
      // An empty entry keeps the indexes of both lists in step. wait_released() recognises a
      // refused lock by its negative descriptor.
      self->read_ends_.emplace_back();
    }
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
    self->changed_.notify_all();
    return;
  }
  int ends[2];
  // O_CLOEXEC keeps both ends out of programs this process starts. A write end inherited by one of
  // them would hold the pipe open, and the lock would look held after the client had closed it.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "pipe");
    // A call that fails here is answered but not recorded, so it takes no index and
    // wait_for_locks() does not count it.
    return;
  }
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  // The list takes a copy; ours closes at the end of this scope, so the
  // client's copy is the only write end left.
  GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
  const gint index = g_unix_fd_list_append(fds.get(), write_end.get(), nullptr);
  {
    // Recorded before the reply goes out, so once a client has its answer the call is already in
    // both lists.
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back({what, who, why, mode});
    self->read_ends_.push_back(std::move(read_end));
  }
  // The handle in "(h)" is a position in the descriptor list, here 0, and not a descriptor number.
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index),
                                                          fds.get());
  self->changed_.notify_all();
}

GVariant* StandInLogind::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                         const gchar* property, GError** error, gpointer data) {
  const auto* self = static_cast<const StandInLogind*>(data);
  // No lock is needed, as the limit is const. It is served in microseconds: a limit of 5 seconds
  // reads as 5000000.
  if (g_strcmp0(property, "InhibitDelayMaxUSec") == 0 && self->delay_limit_) {
    return g_variant_new_uint64(static_cast<guint64>(self->delay_limit_->count()));
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

std::vector<InhibitCall> StandInLogind::inhibit_calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool StandInLogind::wait_for_locks(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Refused calls count too, since they add an empty entry. The condition is tested before
  // sleeping, so a count already reached returns at once.
  return changed_.wait_for(lock, limit, [&] { return read_ends_.size() >= count; });
}

bool StandInLogind::lock_held(std::size_t index) {
  // A zero limit makes this a look at the present state without waiting. It throws, as
  // wait_released() does, for an unknown index or a refused lock.
  return !wait_released(index, std::chrono::milliseconds(0));
}

bool StandInLogind::wait_released(std::size_t index, std::chrono::milliseconds limit) {
  int read_end = -1;
  {
    // The mutex covers only the look-up. Held during the poll, it would block on_method from
    // recording new calls for up to the whole limit.
    std::lock_guard lock(mutex_);
    if (index >= read_ends_.size()) throw std::runtime_error("no such lock");
    read_end = read_ends_[index].get();  // stays open as long as the stand-in
  }
  if (read_end < 0) throw std::runtime_error("that lock was refused");
  return write_end_closed(read_end, limit);
}

void StandInLogind::prepare_for_sleep(bool start) {
  GError* error = nullptr;
  // The null destination makes it a broadcast. The argument is wrapped as "(b)" because a signal's
  // parameters are a tuple even when there is just one.
  if (!g_dbus_connection_emit_signal(connection_.get(), nullptr, kPath, kInterface,
                                     "PrepareForSleep", g_variant_new("(b)", start), &error)) {
    throw std::runtime_error("PrepareForSleep: " + take_error(error));
  }
  // Sent before returning, so that the test's next step comes after it.
  if (!g_dbus_connection_flush_sync(connection_.get(), nullptr, &error)) {
    throw std::runtime_error("flush: " + take_error(error));
  }
}

}  // namespace corvex::test
