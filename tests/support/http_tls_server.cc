#include "tests/support/http_tls_server.h"

namespace corvex::test {

TlsServer::TlsServer() {
  const std::string cert = (dir_ / "cert.pem").string();
  const std::string key = (dir_ / "key.pem").string();
  (void)run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"});
  certificate_pem_ = read_file(cert);
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
      "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"});
  url_ = "https://" + server_->wait_for_line("ACCEPT ");
}

}  // namespace corvex::test
