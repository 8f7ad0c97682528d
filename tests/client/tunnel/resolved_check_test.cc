// Which way the helper's tunnel has its DNS, told by the helper's rule: the
// machine's files (tested with the protocol) and resolved's name on the
// system bus, here a private one with the stand-in resolved on it.
#include "client/tunnel/resolved_check.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/standin_resolved.h"
#include "tests/support/system_bus.h"

namespace corvex::test {
namespace {

TEST(ResolvedCheck, ResolvedSetsTheDnsOnlyWhenTheFilesSaySoAndItOwnsItsName) {
  PrivateSystemBus bus;
  const auto connection = bus.connect();
  ASSERT_TRUE(connection);
  struct Case {
    bool files_say_resolved;
    bool resolved_runs;
    bool bus_reachable;
    DnsVia expected;
  };
  // Those without resolved first: once it owns its name, it keeps it.
  const Case cases[] = {
      {true, false, true, DnsVia::kTunnelProgram},  // resolved does not run
      {false, false, true, DnsVia::kTunnelProgram}, {true, true, true, DnsVia::kResolved},
      {false, true, true, DnsVia::kTunnelProgram},  // lookups bypass resolved
      {true, true, false, DnsVia::kTunnelProgram},  // no system bus to ask
  };
  std::unique_ptr<StandInResolved> resolved;
  for (const Case& c : cases) {
    if (c.resolved_runs && !resolved) resolved = std::make_unique<StandInResolved>(bus);
    EXPECT_EQ(helper_dns_via(c.files_say_resolved, c.bus_reachable ? connection.get() : nullptr),
              c.expected)
        << "files " << c.files_say_resolved << ", resolved " << c.resolved_runs << ", bus "
        << c.bus_reachable;
  }
}

}  // namespace
}  // namespace corvex::test
