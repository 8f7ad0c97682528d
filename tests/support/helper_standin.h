// Steering and reading the stand-in tunnel program (standin/openfortivpn.cc
// describes its contract, plan steps and record). It runs where a test's
// helper runs it: put HelperEnv's default PATH (stand-in first) and
// StandIn::env_entry() into the helper's environment.
//
//   StandIn stand_in;
//   stand_in.set_plan("gw.test", "out one\nerr two\nexit 0\n");
//   HelperProcess helper({.extra = {stand_in.env_entry()}});
//   ... a connect with "host":"gw.test" ...
//   auto runs = stand_in.runs();   // one record per started program
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace corvex::test {

// What one run of the stand-in found and did.
struct StandInRun {
  pid_t pid = -1;
  std::vector<std::string> args;  // after the program name
  std::string conf;               // the configuration file's bytes
  unsigned conf_mode = 0;         // its permission bits
  std::string fds;                // descriptors open at start, e.g. "0 1 2"
  std::string sig_blocked;        // signal masks at start, in hex
  std::string sig_ignored;
  bool got_sigterm = false;
  pid_t session_child = -1;  // started by a session-child step
};

class StandIn {
 public:
  StandIn() = default;

  // "CORVEX_STANDIN_DIR=<private folder>" for the helper's environment.
  std::string env_entry() const;

  // The steps for tunnels whose file says "host = <host>".
  void set_plan(const std::string& host, const std::string& plan) const;

  // Every run so far, in the order of their process ids. A run's record is
  // complete once its first step has run; "sigterm" once it has exited.
  std::vector<StandInRun> runs() const;

 private:
  TempDir dir_;
};

}  // namespace corvex::test
