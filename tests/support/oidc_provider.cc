/*
 * Runs the Node identity provider as a child process and takes its issuer URL from the line it
 * prints when listening. Its packages are checked first, so a missing install gives a clear error.
 */
#include "tests/support/oidc_provider.h"

#include <filesystem>
#include <stdexcept>

namespace corvex::test {
namespace {

std::filesystem::path provider_dir() {
  const std::filesystem::path dir = std::filesystem::path(CORVEX_SOURCE_DIR) / "tests" / "oidc";
  if (!std::filesystem::exists(dir / "node_modules" / "oidc-provider")) {
    throw std::runtime_error("the test identity provider's packages are missing: run npm ci in " +
                             dir.string());
  }
  return dir;
}

}  // namespace

// `process_` is declared before `issuer_url_`, so the server is already started when its output is
// awaited.
OidcProvider::OidcProvider()
    : process_({"node", "server.js", "--host", "127.0.0.1", "--port", "0"}, provider_dir()),
      issuer_url_(process_.wait_for_line("listening on ")) {}

}  // namespace corvex::test
