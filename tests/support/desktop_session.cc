/*
 * Prepares the surroundings of a desktop test by redirecting the process's directories, running a
 * keyring daemon and starting child programs. The directories travel through environment
 * variables, so they must be set before a daemon or child starts, because each inherits the values
 * of that moment. The keyring is followed through the owner of its bus name, and locking or
 * unlocking goes over D-Bus. Children are followed through a pid for signals and reaping, and a
 * pidfd for waiting with a deadline.
 */
#include "tests/support/desktop_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "base/spawn.h"
#include "tests/support/dbus_call.h"
#include "tests/support/http_process.h"

extern char** environ;

namespace corvex::test {
namespace {

void set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) throw std::runtime_error("setenv failed");
}

// The process id of the owner of `name` on the session bus, or -1.
pid_t bus_name_owner_pid(const char* name) {
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  return bus ? owner_pid(bus.get(), name) : -1;
}

// An exit with status 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137, as shells report
// it.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

PrivateDesktopDirs::PrivateDesktopDirs() {
  // The old values are recorded before any is changed; nullopt marks a variable that was unset,
  // which the destructor unsets again.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(config());
  std::filesystem::create_directories(runtime());
  // The XDG base directory rules require the runtime directory to be accessible to its owner
  // alone, mode 0700.
  std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
  set_env("HOME", home());
  set_env("XDG_CONFIG_HOME", config());
  set_env("XDG_RUNTIME_DIR", runtime());
}

PrivateDesktopDirs::~PrivateDesktopDirs() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

Keyring::Keyring() {
  // The login keyring is created and unlocked with a password on standard
  // input; the second call adds the Secret Service component.
  run_program({"sh", "-c", "printf pw | gnome-keyring-daemon --daemonize --login >/dev/null"});
  run_program({"gnome-keyring-daemon", "--start", "--components=secrets"});
  wait_until([] { return bus_name_owner_pid("org.freedesktop.secrets") > 0; },
             "gnome-keyring on the session bus");
  // The daemon detaches from the command that started it, so its process id is asked of the bus.
  // The wait above makes sure that there is an owner to ask about.
  pids_.push_back(bus_name_owner_pid("org.freedesktop.secrets"));
}

Keyring::~Keyring() {
  for (const pid_t pid : pids_) {
    if (pid > 0) (void)::kill(pid, SIGTERM);
  }
}

void Keyring::stop() {
  for (const pid_t pid : pids_) {
    if (pid > 0) (void)::kill(pid, SIGTERM);
  }
  // With the list empty, the destructor sends no second signal to a process id that may since
  // belong to another process.
  pids_.clear();
  wait_until([] { return bus_name_owner_pid("org.freedesktop.secrets") <= 0; },
             "gnome-keyring gone from the bus");
}

namespace {

constexpr char kSecrets[] = "org.freedesktop.secrets";
constexpr char kSecretsPath[] = "/org/freedesktop/secrets";
constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";

}  // namespace

void lock_login_keyring() {
  const GObjectPtr<GDBusConnection> bus = private_session_connection();
  // The "^ao" format reads a null-terminated array of strings, so the closing nullptr is required.
  const char* objects[] = {kLoginCollection, nullptr};
  (void)call(bus.get(), kSecrets, kSecretsPath, "org.freedesktop.Secret.Service", "Lock",
             g_variant_new("(^ao)", objects), "(aoo)");
}

void unlock_login_keyring() {
  const GObjectPtr<GDBusConnection> bus = private_session_connection();
  const VariantPtr opened =
      call(bus.get(), kSecrets, kSecretsPath, "org.freedesktop.Secret.Service", "OpenSession",
           g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  const gchar* session = nullptr;
  GVariant* output = nullptr;
  // "&o" lends a pointer into the reply, so `opened` must outlive the use of `session`. "v" hands
  // over a new reference, which output_owned releases.
  g_variant_get(opened.get(), "(v&o)", &output, &session);
  const VariantPtr output_owned(output);
  const std::string password = "pw";  // the Keyring fixture's
  // The four parts are the session, the parameters, the secret's bytes and its content type. "@"
  // inserts a ready-made variant, and the unlock call below takes over the floating result.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
      "text/plain");
  (void)call(bus.get(), kSecrets, kSecretsPath,
             "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLoginCollection, secret),
             nullptr);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& out_file,
                           const std::filesystem::path& err_file) {
  const std::string path = find_program(argv.at(0));
  // posix_spawn wants an array of mutable char pointers ending in null. They point into this copy,
  // which must therefore stay unchanged until the spawn returns.
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& arg : args) raw.push_back(arg.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn returns the error number itself instead of setting errno, so any result other than
  // 0 is a failure.
  const int failed = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + path);
  }
  pidfd_.reset(open_pidfd(pid_));
  if (!pidfd_) throw std::runtime_error("pidfd_open failed");
}

// After a successful wait() pid_ is -1 and there is nothing to do. Otherwise the child is killed
// first, so that the blocking waitpid below comes to an end and leaves no zombie.
ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  (void)::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) throw std::runtime_error("the child has already been waited for");
  // A pidfd becomes readable when its process exits, which lets poll apply the time limit that
  // waitpid lacks. An interrupted poll starts again with the full limit.
  pollfd exited{pidfd_.get(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&exited, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  // pid_ is still set here, so after a timeout the destructor kills and reaps the child.
  if (ready == 0) throw std::runtime_error("the child did not exit in time");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // Once reaped, the process id may be reused by the system. Clearing it keeps the destructor from
  // signalling a stranger and makes a second wait() throw.
  pid_ = -1;
  return decode_status(status);
}

}  // namespace corvex::test
