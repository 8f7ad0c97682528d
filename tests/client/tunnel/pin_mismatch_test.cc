// The real openfortivpn refusing a gateway whose certificate is not the
// pinned one, read as the client reads the tunnel program's output.
#include "client/tunnel/pin_mismatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "tests/support/desktop_session.h"
#include "tests/support/http_tls_server.h"
#include "tests/support/temp_dir.h"

namespace corvex::test {
namespace {

// The last newline ends a line and starts no empty one after it: "a\nb\n" gives two lines, and an
// empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PinMismatch, TheRealTunnelProgramsRefusalNamesTheOfferedDigestOnce) {
  TlsServer gateway;  // lo is up in the test's network namespace
  // Takes whatever follows the last colon, so this relies on the URL ending in its port.
  const std::string port = gateway.url().substr(gateway.url().rfind(':') + 1);
  const TempDir dir;
  // The pin has the 64 characters of a real SHA-256 digest, so it is well formed and simply does
  // not match the gateway's certificate.
  write_file(dir / "of.conf", "host = 127.0.0.1\nport = " + port +
                                  "\nusername = alice\npassword = T-1\n" +
                                  "trusted-cert = " + std::string(64, '0') + "\n");
  ASSERT_EQ(::chmod((dir / "of.conf").c_str(), 0600), 0);

  ChildProcess program({"openfortivpn", "-c", (dir / "of.conf").string(), "--realm", "radius"},
                       dir / "out", dir / "err");
  EXPECT_NE(program.wait(), 0);
  std::vector<std::string> lines = lines_of(read_file(dir / "out"));
  // Standard error goes after the whole of standard output. How the two streams interleaved is
  // lost, but the order within each is kept, and the scanner needs that to see the refusal before
  // the digest.
  for (const auto& line : lines_of(read_file(dir / "err"))) lines.push_back(line);

  PinMismatchScanner scanner;
  std::vector<std::string> reported;
  for (const auto& line : lines) {
    if (auto digest = scanner.feed(line)) reported.push_back(*digest);
  }
  const std::string offered = gateway.certificate_digest();
  ASSERT_EQ(offered.size(), 64u);
  // Comparing the whole list makes a digest reported twice fail just as a missing or wrong one
  // does.
  EXPECT_EQ(reported, std::vector<std::string>{offered}) << ::testing::PrintToString(lines);
}

TEST(PinMismatch, OtherOutputNamesNoDigest) {
  const std::vector<std::string> lines = {
      "INFO:   Connected to gateway.",
      "ERROR:      --trusted-cert " + std::string(64, 'a'),  // without the refusal before it
      "ERROR:  Gateway certificate validation failed, and the certificate digest is not in the local whitelist.",
      "ERROR:      --trusted-cert 1234",  // not a SHA-256 digest
      "INFO:   Tunnel is up and running.",
  };
  // One scanner reads all five lines, so it has already seen the refusal in the third when the too
  // short digest of the fourth arrives.
  PinMismatchScanner scanner;
  for (const auto& line : lines) EXPECT_FALSE(scanner.feed(line)) << line;
}

}  // namespace
}  // namespace corvex::test
