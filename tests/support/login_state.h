// What the helper's peer check reads about the machine's users, set up by a
// test in its program's private mount namespace (see
// enter_private_run_dir): the ordinary user range in /etc/login.defs and
// logind's records under /run/systemd. Each object mounts over the real
// files and undoes that at scope end, uncovering what was there before (the
// machine's files, or an outer object's).
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace corvex::test {

// /etc/login.defs with the given text.
class LoginDefs {
 public:
  explicit LoginDefs(const std::string& text);
  ~LoginDefs();
  LoginDefs(const LoginDefs&) = delete;
  LoginDefs& operator=(const LoginDefs&) = delete;

 private:
  TempDir dir_;
};

// logind's state directory /run/systemd, empty (no logind runs) or as a
// running logind keeps it.
class Logind {
 public:
  enum class Presence { kAbsent, kRunning };
  explicit Logind(Presence presence);
  ~Logind();
  Logind(const Logind&) = delete;
  Logind& operator=(const Logind&) = delete;

  // Writes logind's record of `uid` (kRunning only): either the user's
  // graphical session on `seat` is the active one, or the user is logged in
  // without one (an ssh session, and a local session switched to the
  // background).
  void set_user(uid_t uid, bool active_at_seat, const std::string& seat = "seat0") const;
};

}  // namespace corvex::test
