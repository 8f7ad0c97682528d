// How both programs tell from the machine's files that systemd-resolved
// serves its DNS: pure functions over the files' text, as tables.
#include "protocol/resolved_files.h"

#include <gtest/gtest.h>

namespace corvex::protocol {
namespace {

// At least one nameserver line is needed and each must name 127.0.0.53. Repeating the stub is
// fine, but one other server beside it turns the answer to false.
TEST(Resolved, ResolvConfNamingOnlyTheStub) {
  for (const char* text :
       {"nameserver 127.0.0.53\n",
        "# stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n",
        "nameserver\t127.0.0.53 ; resolved\n", "nameserver 127.0.0.53\nnameserver 127.0.0.53"}) {
    EXPECT_TRUE(resolv_conf_names_only_stub(text)) << text;
  }
  for (const char* text :
       {"", "nameserver 10.255.255.53\n", "nameserver 127.0.0.53\nnameserver 192.0.2.53\n",
        "# nameserver 127.0.0.53\nnameserver 192.0.2.53\n", "#nameserver 127.0.0.53\n",
        "nameserver 127.0.0.54\n", "nameservers 127.0.0.53\n", "search 127.0.0.53\n"}) {
    EXPECT_FALSE(resolv_conf_names_only_stub(text)) << text;
  }
}

TEST(Resolved, NsswitchHostsLine) {
  // The word ends at a bracket as well as at a space, so "resolve[!UNAVAIL=return]" still counts.
  for (const char* text : {"hosts: files resolve dns\n",
                           "passwd: files\nhosts:\tmymachines resolve [!UNAVAIL=return] files\n",
                           "hosts: files resolve[!UNAVAIL=return] dns\n"}) {
    EXPECT_TRUE(nsswitch_hosts_use_resolve(text)) << text;
  }
  // "resolver" and "myhosts:" merely contain the words looked for, and a "#" hides what follows it
  // even in the middle of a line.
  for (const char* text : {"", "hosts: files dns\n", "#hosts: files resolve\nhosts: files dns\n",
                           "hosts: files dns # resolve\n", "networks: resolve\n",
                           "hosts: files resolver\n", "myhosts: resolve\n"}) {
    EXPECT_FALSE(nsswitch_hosts_use_resolve(text)) << text;
  }
}

}  // namespace
}  // namespace corvex::protocol
