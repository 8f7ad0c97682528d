#include "protocol/tunnel_conf.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "protocol/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace corvex::protocol {
namespace {

TunnelConf sample() {
  return {.host = "vpn.example.com", .port = "443", .username = "u-1", .password = "tick=et",
          .trusted_cert = std::string(64, 'a')};
}

TEST(TunnelConf, FiveLinesInOrder) {
  EXPECT_EQ(format_tunnel_conf(sample()),
            "host = vpn.example.com\nport = 443\nusername = u-1\npassword = tick=et\n"
            "trusted-cert = " + std::string(64, 'a') + "\n");
  EXPECT_EQ(format_tunnel_conf({}), "host = \nport = \nusername = \npassword = \ntrusted-cert = \n");
}

TEST(TunnelConf, RefusesLineBreaksInAnyValue) {
  std::string TunnelConf::*fields[] = {&TunnelConf::host, &TunnelConf::port, &TunnelConf::username,
                                       &TunnelConf::password, &TunnelConf::trusted_cert};
  for (auto field : fields) {
    for (const char* bad : {"x\ny", "x\r", "\n"}) {
      TunnelConf conf = sample();
      conf.*field = bad;
      EXPECT_FALSE(format_tunnel_conf(conf).has_value());
    }
  }
}

TEST(TunnelConf, WriterWritesNothingForARefusedValue) {
  test::TempDir dir;
  auto path = dir / "of.conf";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  TunnelConf conf = sample();
  conf.password = "evil\nhost = elsewhere";
  EXPECT_EQ(write_tunnel_conf(fd.get(), conf), EINVAL);
  EXPECT_EQ(test::read_file(path), "");
  EXPECT_EQ(write_tunnel_conf(fd.get(), sample()), 0);
  EXPECT_EQ(test::read_file(path), *format_tunnel_conf(sample()));
}

}  // namespace
}  // namespace corvex::protocol
