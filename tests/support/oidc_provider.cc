/*
 * Gives a test an issuer URL, either read from a running provider's folder or taken from the
 * output of a Node process started here. The constructor tries the shared one first and then
 * leaves process_ empty, so destruction stops only what this object started.
 */
#include "tests/support/oidc_provider.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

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

// The issuer URL of the provider the ctest run shares, when there is one
// and this case may use it.
std::optional<std::string> shared_issuer() {
  const char* dir = ::getenv("CORVEX_TEST_OIDC_PROVIDER");
  if (!dir || !*dir || ::getenv("CORVEX_OIDC_ISSUED")) return std::nullopt;
  std::ifstream in(std::filesystem::path(dir) / "issuer");
  std::string url;
  // A missing or empty file, or an address elsewhere, leads to a new provider instead of an error.
  if (!std::getline(in, url) || !url.starts_with("http://127.0.0.1:")) return std::nullopt;
  return url;
}

}  // namespace

OidcProvider::OidcProvider() {
  if (auto shared = shared_issuer()) {
    issuer_url_ = std::move(*shared);
    return;
  }
  // provider_dir() runs only here, so a shared provider needs no package check.
  process_.emplace(
      std::vector<std::string>{"node", "server.js", "--host", "127.0.0.1", "--port", "0"},
      provider_dir());
  issuer_url_ = process_->wait_for_line("listening on ");
}

}  // namespace corvex::test
