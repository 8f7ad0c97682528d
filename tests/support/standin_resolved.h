// A stand-in for systemd-resolved on a private system bus (system_bus.h),
// following resolved's published D-Bus contract for the per-link calls the
// helper makes: org.freedesktop.resolve1 at /org/freedesktop/resolve1,
// interface org.freedesktop.resolve1.Manager, with
//   SetLinkDNS(i ifindex, a(iay) addresses)
//   SetLinkDomains(i ifindex, a(sb) domains)     (name, routing only)
//   SetLinkDefaultRoute(i ifindex, b enable)
//   RevertLink(i ifindex)
// Each call is checked as resolved checks it (an address of the wrong
// length for its family, a bad family, an index below 1 are refused with
// InvalidArgs) and recorded as one line of text:
//   "SetLinkDNS 7 10.9.9.1 10.9.9.2"
//   "SetLinkDomains 7 corp.example ~lab.example"   ("~": routing only)
//   "SetLinkDefaultRoute 7 false"
//   "RevertLink 7"
//
// ResolvedMachine puts the whole machine in place for a helper under test:
// the private bus with the stand-in on it, and /etc/resolv.conf naming only
// resolved's stub, bind-mounted over the machine's for the test process's
// mount namespace (the helper tests run in a private one).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/shell/gobject_ptr.h"
#include "tests/support/serving_thread.h"
#include "tests/support/system_bus.h"
#include "tests/support/temp_dir.h"

namespace corvex::test {

class StandInResolved {
 public:
  explicit StandInResolved(const PrivateSystemBus& bus);  // throws when the name cannot be owned
  ~StandInResolved();
  StandInResolved(const StandInResolved&) = delete;
  StandInResolved& operator=(const StandInResolved&) = delete;

  // Every call so far, in order.
  std::vector<std::string> calls();
  // Waits until `count` calls have been recorded; false after `limit`.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit);

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  void serve(const PrivateSystemBus& bus);

  GObjectPtr<GDBusConnection> connection_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::unique_ptr<ServingThread> thread_;  // last: it stops before the rest goes
};

// Bind-mounts a file with `text` over `target` until destroyed. Needs root
// and a private mount namespace (helper_test_main makes one).
class FileOverlay {
 public:
  FileOverlay(const std::string& target, const std::string& text);
  ~FileOverlay();
  FileOverlay(const FileOverlay&) = delete;
  FileOverlay& operator=(const FileOverlay&) = delete;

 private:
  TempDir dir_;
  std::string target_;
};

// A machine whose DNS systemd-resolved serves, as the helper finds it:
// the stand-in owning its name on a private system bus, /etc/resolv.conf
// naming only the stub 127.0.0.53. Give the helper bus_entry().
class ResolvedMachine {
 public:
  ResolvedMachine();

  std::string bus_entry() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address(); }
  StandInResolved& resolved() { return *resolved_; }

 private:
  PrivateSystemBus bus_;
  std::unique_ptr<StandInResolved> resolved_;
  FileOverlay resolv_conf_;
};

}  // namespace corvex::test
