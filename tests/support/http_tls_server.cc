/*
 * Makes a fresh P-256 key and self-signed certificate with the openssl tool, then serves them from
 * an `openssl s_server` child process. The order is fixed: the child reads both files at start,
 * and the URL comes from the line it prints once it is accepting.
 */
#include "tests/support/http_tls_server.h"

#include <cctype>

namespace corvex::test {

TlsServer::TlsServer() {
  const std::string cert = (dir_ / "cert.pem").string();
  const std::string key = (dir_ / "key.pem").string();
  (void)run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                     "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  certificate_pem_ = read_file(cert);
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
      "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"});
  url_ = "https://" + server_->wait_for_line("ACCEPT ");
}

std::string TlsServer::certificate_digest() const {
  const std::string fingerprint = run_program(
      {"openssl", "x509", "-in", certificate_file().string(), "-noout", "-fingerprint", "-sha256"});
  std::string digest;
  // Cutting after '=' keeps the label's own hex letters out: "Fingerprint=AB:0C" gives "ab0c".
  for (const char c : fingerprint.substr(fingerprint.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digest.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return digest;
}

}  // namespace corvex::test
