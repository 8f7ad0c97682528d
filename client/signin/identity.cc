/*
 * Appends a fixed path to the issuer URL, so an issuer ending in "/" yields "//protocol/...".
 */
#include "client/signin/identity.h"

namespace corvex {

std::string authorization_endpoint(std::string_view issuer_url) {
  return std::string(issuer_url) + "/protocol/openid-connect/auth";
}

std::string token_endpoint(std::string_view issuer_url) {
  return std::string(issuer_url) + "/protocol/openid-connect/token";
}

}  // namespace corvex
