// What a release check finds: the program is up to date, a newer release is
// offered, or the check failed. The updater produces it; the companion
// program corvex-update-check carries it to the tray as one JSON line.
#pragma once

#include <string>
#include <variant>

namespace corvex {

struct UpdateInfo {
  std::string version;      // the manifest's "version", unchanged
  std::string package_url;  // "/deb/url" of the manifest, else the default package URL
};

struct UpToDate {
  std::string version;  // the newer of the running and the installed version
};
struct UpdateAvailable {
  UpdateInfo info;
};
struct CheckFailed {
  std::string message;
};
using UpdateCheckResult = std::variant<UpToDate, UpdateAvailable, CheckFailed>;

}  // namespace corvex
