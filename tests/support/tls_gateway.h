// The TLS side of a VPN gateway for the real openfortivpn: openssl s_server
// on a free loopback port, with a certificate for "localhost" issued by a
// certificate authority made for the test, printing everything it receives
// (openfortivpn's login request among it). It never answers, so a login
// that reaches it waits until the program is stopped.
//
//   TlsGateway gateway;
//   SystemTrust trust(gateway.authority());  // optional: the machine trusts its authority
//   ... point openfortivpn at localhost:gateway.port() with gateway.digest() ...
//   gateway.wait_for("&ajax=1");             // the login arrived
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace corvex::test {

// The host name the certificate is issued for, which resolves to 127.0.0.1.
inline constexpr char kGatewayName[] = "localhost";

class TlsGateway {
 public:
  // Makes the authority and the certificate and starts listening; throws
  // when openssl fails.
  TlsGateway();
  ~TlsGateway();
  TlsGateway(const TlsGateway&) = delete;
  TlsGateway& operator=(const TlsGateway&) = delete;

  const std::string& port() const { return port_; }
  // The certificate's SHA-256 digest in openfortivpn's form (64 lower-case
  // hexadecimal digits).
  const std::string& digest() const { return digest_; }
  // The authority's certificate (PEM file).
  std::filesystem::path authority() const { return dir_ / "ca.pem"; }

  // Waits until the server's output holds `needle` and returns all of it;
  // throws when the deadline (kWaitLimit) passes first.
  const std::string& wait_for(const std::string& needle);
  // Waits until the first connection to the server has ended and returns
  // everything received until then.
  const std::string& wait_for_first_connection_end();

 private:
  bool read_more();

  TempDir dir_;
  std::string port_, digest_;
  pid_t pid_ = -1;
  UniqueFd input_, output_;  // s_server quits when its input ends
  std::string text_;
};

// Makes the test's authority one the whole machine trusts, as a
// TLS-inspection root or a mis-issuing authority would be: in this test
// program's private mount namespace, /etc/ssl/certs is replaced by a
// directory that holds only that authority, both as the bundle OpenSSL reads
// by default and under its hash name for directory look-ups. Undone at scope
// end.
class SystemTrust {
 public:
  explicit SystemTrust(const std::filesystem::path& authority);
  ~SystemTrust();
  SystemTrust(const SystemTrust&) = delete;
  SystemTrust& operator=(const SystemTrust&) = delete;

 private:
  TempDir dir_;
};

}  // namespace corvex::test
