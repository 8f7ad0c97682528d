// Pieces of a private desktop session for tests that run inside
// `xvfb-run … dbus-run-session` (see tests/support/desktop-session.sh): private
// per-test directories, the real gnome-keyring as Secret Service, and child
// programs whose output is kept in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"  // wait_until, which most users of a session need

namespace corvex::test {

// HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR of this process (and so of its
// children) point into a fresh temporary directory for the fixture's life.
class PrivateDesktopDirs {
 public:
  PrivateDesktopDirs();
  ~PrivateDesktopDirs();
  PrivateDesktopDirs(const PrivateDesktopDirs&) = delete;
  PrivateDesktopDirs& operator=(const PrivateDesktopDirs&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path runtime() const { return root_ / "runtime"; }

 private:
  TempDir root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// gnome-keyring-daemon serving org.freedesktop.secrets on the session bus
// with an unlocked login keyring; stopped (by its process id) at scope end.
// Needs PrivateDesktopDirs first: the daemon keeps its files below them.
class Keyring {
 public:
  Keyring();
  ~Keyring();
  // Stops the daemon now and waits until its name has left the bus: the
  // session then has no Secret Service at all.
  void stop();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Locks the keyring's login collection over the Secret Service's own
// interface, as a screen lock or `Lock` from any client does; unlocks it
// again with its password and no prompt, as the login screen does
// (gnome-keyring's UnlockWithMasterPassword over a plain session). Throws
// when the service refuses.
void lock_login_keyring();
void unlock_login_keyring();

// A program run as a child of the test with its standard output and error
// in files; killed and reaped at scope end if it is still running.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& out_file,
               const std::filesystem::path& err_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Waits for the exit and returns the exit status, or 128 + the signal
  // number. Throws when `limit` passes first: a hard deadline for a hung
  // program, not a timing assertion.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

}  // namespace corvex::test
