/*
 * Decides whether a name and value may go into a request header, and looks up a header by name.
 * check_header tests the name before the value and turns the first failure into an error;
 * has_header relies on iequals for its comparison. Nothing here alters its input or keeps state
 * between calls.
 */
#include "client/common/http_headers.h"

#include <algorithm>
#include <cctype>

namespace corvex::http {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_valid_value(std::string_view value) {
  for (const char ch : value) {
    // Where char is signed, a byte such as 0xE4 would be negative, fall below 0x20 and be refused.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Status check_header(std::string_view name, std::string_view value) {
  if (!is_valid_name(name)) return Error{"无效的 HTTP 头名称 \"" + std::string(name) + "\""};
  if (!is_valid_value(value))
    return Error{"HTTP 头 " + std::string(name) + " 的值含有头部不允许的字符"};
  return ok_status();
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers,
                std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return iequals(header.first, name); });
}

}  // namespace corvex::http
