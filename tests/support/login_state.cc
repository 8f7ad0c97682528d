/*
 * Replaces the login settings and logind's state directory with test content by mounting over
 * them, and uncovers the real ones in the destructors. The constructors build the fake state;
 * Logind::set_user then adds user records inside the mounted directory, so it relies on the mount
 * being in place. Both mounts go through one helper that turns failure into an exception.
 */
#include "tests/support/login_state.h"

#include <sys/mount.h>

#include <filesystem>
#include <stdexcept>

namespace corvex::test {
namespace {

constexpr char kLoginDefs[] = "/etc/login.defs";
constexpr char kLogindDir[] = "/run/systemd";

void mount_or_throw(const char* source, const char* target, const char* type, unsigned long flags,
                    const char* options) {
  if (::mount(source, target, type, flags, options) < 0) {
    throw std::runtime_error(std::string("cannot mount over ") + target +
                             " (needs root and a private mount namespace)");
  }
}

}  // namespace

LoginDefs::LoginDefs(const std::string& text) {
  write_file(dir_ / "login.defs", text);
  // A bind mount of a file needs both paths to exist. The source lives in `dir_`, which is
  // destroyed only after the destructor body has unmounted it.
  mount_or_throw((dir_ / "login.defs").c_str(), kLoginDefs, nullptr, MS_BIND, nullptr);
}

// MNT_DETACH takes the mount off the path at once, even if some process still has the file open.
LoginDefs::~LoginDefs() { (void)::umount2(kLoginDefs, MNT_DETACH); }

Logind::Logind(Presence presence) {
  std::filesystem::create_directories(kLogindDir);
  mount_or_throw("tmpfs", kLogindDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  // The fresh tmpfs already hides any real logind records, so the absent case is complete here.
  if (presence == Presence::kAbsent) return;
  const std::filesystem::path dir = kLogindDir;
  for (const char* sub : {"seats", "sessions", "users"})
    std::filesystem::create_directory(dir / sub);
  write_file(
      dir / "seats/seat0",
      "# This is private data. Do not parse.\nIS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\n");
}

Logind::~Logind() { (void)::umount2(kLogindDir, MNT_DETACH); }

void Logind::set_user(uid_t uid, bool active_at_seat, const std::string& seat) const {
  const std::string id = std::to_string(uid);
  // The fields logind writes for a user (systemd 252), trimmed of times.
  std::string record = "# This is private data. Do not parse.\nNAME=user" + id +
                       "\nSTATE=" + (active_at_seat ? "active" : "online") +
                       "\nSTOPPING=no\nRUNTIME=/run/user/" + id + "\nSLICE=user-" + id + ".slice\n";
  if (active_at_seat) {
    record += "DISPLAY=2\nSESSIONS=2\nSEATS=" + seat +
              "\nACTIVE_SESSIONS=2\nONLINE_SESSIONS=2\nACTIVE_SEATS=" + seat +
              "\nONLINE_SEATS=" + seat + "\n";
  } else {
    // Session 3 is online at seat0 but not active, while c1 is active without a seat: hence
    // ACTIVE_SEATS is empty though SEATS is not. `seat` is ignored in this branch.
    record +=
        "DISPLAY=3\nSESSIONS=3 c1\nSEATS=seat0\nACTIVE_SESSIONS=c1\nONLINE_SESSIONS=3 c1\nACTIVE_SEATS=\n"
        "ONLINE_SEATS=seat0\n";
  }
  write_file(std::filesystem::path(kLogindDir) / "users" / id, record);
}

}  // namespace corvex::test
