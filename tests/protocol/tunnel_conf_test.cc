#include "protocol/tunnel_conf.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace corvex::protocol {
namespace {

TunnelCredentials sample() {
  return {.host = "vpn.example.com",
          .port = "443",
          .username = "u-1",
          .ticket = "tick=et",
          .trusted_cert = std::string(64, 'a')};
}

TEST(TunnelConf, FiveLinesInOrder) {
  EXPECT_EQ(format_tunnel_conf(sample()),
            "host = vpn.example.com\nport = 443\nusername = u-1\npassword = tick=et\n"
            "trusted-cert = " +
                std::string(64, 'a') + "\n");
  EXPECT_EQ(format_tunnel_conf({}),
            "host = \nport = \nusername = \npassword = \ntrusted-cert = \n");
}

// Where the helper hands the DNS to systemd-resolved, openfortivpn is told
// to keep out of it and what to name the link, after the five lines; a
// refused value still writes nothing.
TEST(TunnelConf, DnsByTheHelperAddsThreeLinesAfterTheFive) {
  EXPECT_EQ(format_tunnel_conf(sample(), TunnelDns::kByHelper, "ppp-corvex7"),
            "host = vpn.example.com\nport = 443\nusername = u-1\npassword = tick=et\n"
            "trusted-cert = " +
                std::string(64, 'a') +
                "\nset-dns = 0\npppd-use-peerdns = 0\npppd-ifname = ppp-corvex7\n");
  EXPECT_EQ(format_tunnel_conf(sample(), TunnelDns::kByTunnelProgram),
            format_tunnel_conf(sample()));
  // Without the helper's DNS the link keeps pppd's own name.
  EXPECT_EQ(format_tunnel_conf(sample(), TunnelDns::kByTunnelProgram, "ppp-corvex7"),
            format_tunnel_conf(sample()));
  TunnelCredentials bad = sample();
  bad.ticket = "a\nset-dns = 1";
  EXPECT_FALSE(format_tunnel_conf(bad, TunnelDns::kByHelper, "ppp-corvex7").has_value());
}

// A link name the kernel would refuse makes pppd give up; one with a line
// break would add keys. Neither reaches the file.
TEST(TunnelConf, DnsByTheHelperNeedsALinkName) {
  const std::vector<std::string_view> links = {"",
                                               "ppp-corvex123456",
                                               "ppp 1",
                                               "ppp/1",
                                               "ppp:1",
                                               "..",
                                               "ppp1\nx = 1",
                                               std::string_view("ppp\0", 4)};
  for (const auto link : links) {
    EXPECT_FALSE(format_tunnel_conf(sample(), TunnelDns::kByHelper, link).has_value())
        << ::testing::PrintToString(std::string(link));
  }
}

// Every control character is refused in every value, and named by its key;
// everything else, UTF-8 and raw high bytes included, is written as it is
// (trusted-cert, a list of digests, has its own rule below).
TEST(TunnelConf, RefusesControlCharactersInAnyValue) {
  const std::pair<std::string TunnelCredentials::*, std::string_view> fields[] = {
      {&TunnelCredentials::host, "host"},
      {&TunnelCredentials::port, "port"},
      {&TunnelCredentials::username, "username"},
      {&TunnelCredentials::ticket, "password"},
      {&TunnelCredentials::trusted_cert, "trusted-cert"},
  };
  std::vector<std::string> refused = {
      "x\ny", "x\r", "\n", "\x7f", "ab\tc", "\x1b[31m", std::string("a\0b", 3)};
  for (char c = 0; c < 0x20; ++c) refused.push_back(std::string("v") + c);
  const std::vector<std::string> allowed = {"a b", "~!#$%&'()*+,-./:;<=>?@[\\]^_`{|}",
                                            "\xC3\xA9\xE2\x80\xA8", "\x80\x9f\xff", "= x"};
  for (const auto& [field, key] : fields) {
    for (const auto& bad : refused) {
      TunnelCredentials conf = sample();
      conf.*field = bad;
      EXPECT_EQ(refused_key(conf), key) << ::testing::PrintToString(bad);
      EXPECT_FALSE(format_tunnel_conf(conf).has_value()) << ::testing::PrintToString(bad);
    }
    if (key == "trusted-cert") continue;
    for (const auto& good : allowed) {
      TunnelCredentials conf = sample();
      conf.*field = good;
      EXPECT_EQ(refused_key(conf), std::nullopt) << ::testing::PrintToString(good);
      EXPECT_NE(format_tunnel_conf(conf)->find(std::string(key) + " = " + good + "\n"),
                std::string::npos);
    }
  }
}

// One trusted-cert line per digest, in the given order: during a
// certificate rotation openfortivpn gets the old and the new pin. The
// empty text holds no digest and keeps its one empty line.
TEST(TunnelConf, OneTrustedCertLinePerDigest) {
  const std::string a(64, 'a'),
      b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string head =
      "host = vpn.example.com\nport = 443\nusername = u-1\npassword = tick=et\n";
  const struct {
    std::string trusted_cert;
    std::string lines;
  } cases[] = {
      {a, "trusted-cert = " + a + "\n"},
      {b + "," + a, "trusted-cert = " + b + "\ntrusted-cert = " + a + "\n"},
      {a + "," + b + "," + a,
       "trusted-cert = " + a + "\ntrusted-cert = " + b + "\ntrusted-cert = " + a + "\n"},
      {"", "trusted-cert = \n"},
  };
  for (const auto& c : cases) {
    TunnelCredentials conf = sample();
    conf.trusted_cert = c.trusted_cert;
    EXPECT_EQ(refused_key(conf), std::nullopt) << c.trusted_cert;
    EXPECT_EQ(format_tunnel_conf(conf), head + c.lines) << c.trusted_cert;
  }
}

// A pin of any other shape could never match a certificate: refused, and
// nothing is written.
TEST(TunnelConf, RefusesTrustedCertThatIsNotAListOfDigests) {
  const std::string a(64, 'a');
  const std::vector<std::string> refused = {a.substr(1),
                                            a + "a",
                                            std::string(64, 'A'),
                                            std::string(63, 'a') + "g",
                                            a + ",",
                                            "," + a,
                                            a + ",," + a,
                                            a + ";" + a,
                                            a + ", " + a,
                                            " " + a,
                                            "a b"};
  for (const std::string& bad : refused) {
    TunnelCredentials conf = sample();
    conf.trusted_cert = bad;
    EXPECT_EQ(refused_key(conf), "trusted-cert") << bad;
    EXPECT_FALSE(format_tunnel_conf(conf).has_value()) << bad;
  }
}

TEST(Sha256Digest, SixtyFourLowercaseHexDigits) {
  EXPECT_TRUE(is_sha256_digest(std::string(64, '0')));
  EXPECT_TRUE(is_sha256_digest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_sha256_digest(""));
  EXPECT_FALSE(is_sha256_digest(std::string(65, 'f')));
  EXPECT_FALSE(is_sha256_digest(std::string(64, 'F')));
  EXPECT_EQ(split_digests(""), std::vector<std::string_view>{});
  EXPECT_EQ(split_digests("x,,y"), (std::vector<std::string_view>{"x", "", "y"}));
}

TEST(TunnelConf, WriterWritesNothingForARefusedValue) {
  test::TempDir dir;
  auto path = dir / "of.conf";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  TunnelCredentials conf = sample();
  conf.ticket = "evil\nhost = elsewhere";
  EXPECT_EQ(write_tunnel_conf(fd.get(), conf), EINVAL);
  EXPECT_EQ(test::read_file(path), "");
  EXPECT_EQ(write_tunnel_conf(fd.get(), sample()), 0);
  EXPECT_EQ(test::read_file(path), *format_tunnel_conf(sample()));
}

}  // namespace
}  // namespace corvex::protocol
