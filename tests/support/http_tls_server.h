// An HTTPS server on 127.0.0.1 with a certificate made for this test alone
// (openssl req, then openssl s_server -www): no public root vouches for it,
// so a client that checks certificates must refuse it unless told to trust
// `certificate_pem()`. It answers "GET /" with 200 and a status page.
#pragma once

#include <memory>
#include <string>

#include "tests/support/http_process.h"
#include "tests/support/temp_dir.h"

namespace corvex::test {

class TlsServer {
 public:
  TlsServer();

  // "https://127.0.0.1:PORT"
  const std::string& url() const { return url_; }
  const std::string& certificate_pem() const { return certificate_pem_; }
  // A file holding the certificate, for tools that want a path.
  std::filesystem::path certificate_file() const { return dir_ / "cert.pem"; }
  // The certificate's SHA-256 digest as openfortivpn writes and pins it:
  // 64 lower-case hexadecimal digits.
  std::string certificate_digest() const;

 private:
  TempDir dir_;
  std::string certificate_pem_;
  std::unique_ptr<ServerProcess> server_;
  std::string url_;
};

}  // namespace corvex::test
