// corvex-install-update PACKAGE SIGNATURE: installs a Corvex release as
// root, started by the tray through pkexec (polkit action
// com.corvex.install-update). See install.h for what it checks.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>

#include "base/io.h"
#include "client/install_update/install.h"
#include "update_defaults.h"

namespace {

// The key packages must be signed with: the release key, or the tests' own
// in the build of this program that the tests run.
#ifdef CORVEX_INSTALL_PUBLIC_KEY
constexpr char kPublicKey[] = CORVEX_INSTALL_PUBLIC_KEY;
#else
constexpr const char* kPublicKey = corvex::build::kReleasePublicKey;
#endif

void log_line(std::string_view text) {
  (void)corvex::write_all(STDERR_FILENO, "[corvex-install-update] " + std::string(text) + "\n");
}

bool is_plain_locale(std::string_view value) {
  if (value.empty() || value.size() > 64) return false;
  for (const char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-' || c == '@';
    if (!plain) return false;
  }
  return true;
}

// pkexec already cleans the environment; run directly by root it would be
// the caller's. Either way apt-get and dpkg get a fixed one: the system's
// PATH and, when plain, the caller's language.
void reset_environment() {
  const char* lang = ::getenv("LANG");
  const std::string kept = lang != nullptr && is_plain_locale(lang) ? lang : "";
  ::clearenv();
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  if (!kept.empty()) ::setenv("LANG", kept.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc != 3) {
      log_line("用法: corvex-install-update PACKAGE SIGNATURE");
      return 2;
    }
    reset_environment();
    ::umask(077);
    // The caller may close its end of this program's output at any moment;
    // that must not end the program while apt-get runs (its children get
    // the default back).
    ::signal(SIGPIPE, SIG_IGN);
    const auto done = corvex::install_update(argv[1], argv[2], kPublicKey);
    if (!done) {
      log_line(done.error());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    log_line(e.what());
  } catch (...) {
  }
  return 1;
}
