// A name server that takes every query and answers none: a lookup through
// it blocks as one against a slow DNS server does, for as long as the test
// holds it. It listens on UDP port 53 of a loopback address of its own
// (127.53.x.y, chosen at random), and while it lives /etc/resolv.conf names
// it alone: a file of the test's bind-mounted over the system's, which
// needs the test to run in a mount namespace of its own (helper_test_main
// gives every connection test one). Programs the test starts from then on
// resolve through it.
#pragma once

#include <chrono>
#include <string>

#include "base/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace corvex::test {

class HeldNameServer {
 public:
  HeldNameServer();  // throws when it cannot listen or mount
  ~HeldNameServer();
  HeldNameServer(const HeldNameServer&) = delete;
  HeldNameServer& operator=(const HeldNameServer&) = delete;

  // Waits until a query has come; false after `limit`. Returns the name
  // asked for, in dotted form, through `name`.
  bool wait_for_query(std::chrono::milliseconds limit, std::string* name = nullptr);

 private:
  TempDir dir_;
  UniqueFd socket_;
};

}  // namespace corvex::test
