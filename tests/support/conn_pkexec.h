// A stand-in `pkexec` (conn_pkexec.sh) in the place of /usr/bin/pkexec for
// the client's direct tunnel (DirectTunnel's pkexec, program()) and its stop command: no polkit
// agent runs here, and the tests are root anyway. Each run is noted, then its command runs in
// place, so "pkexec /usr/bin/env … openfortivpn …" starts the stand-in tunnel program (its folder
// is on PATH) and "pkexec /usr/bin/pkill …" the real pkill.
//
// The real pkill looks at every process it can see: use this only in a test
// program that runs in a PID namespace of its own (the flow tests do).
//
// PATH and CORVEX_PKEXEC_LOG (and CORVEX_PKEXEC_REFUSE, see refuse_with)
// are set for the fixture's life and restored at its end; set them before
// any thread of the test starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace corvex::test {

class StandInPkexec {
 public:
  enum class Presence { kInstalled, kMissing };

  // kMissing names a pkexec that does not exist (the system has none
  // either), and leaves only the stand-in openfortivpn's folder on PATH.
  explicit StandInPkexec(Presence presence = Presence::kInstalled);
  ~StandInPkexec();
  StandInPkexec(const StandInPkexec&) = delete;
  StandInPkexec& operator=(const StandInPkexec&) = delete;

  // The stand-in's absolute path, for the DirectTunnel under test (absent:
  // a path where nothing is).
  std::filesystem::path program() const { return dir_ / "bin" / "pkexec"; }

  // The command lines run so far, in order, each without "pkexec".
  std::vector<std::vector<std::string>> runs() const;

  // From now on every run ends with `status`, as pkexec does when the
  // authentication is dismissed (126) or fails (127), and runs nothing.
  void refuse_with(int status);

 private:
  TempDir dir_;
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_log_;
  std::optional<std::string> saved_refuse_;
};

}  // namespace corvex::test
