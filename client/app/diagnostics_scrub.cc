// Diagnostics::scrub_secrets: one pass over the text, driven by one table of
// the words that name a secret.
//
// A hand-written scanner rather than regular expressions: the shapes differ
// in where a value ends (a JSON string or array, a form value, a header's
// whole line, one word of free text), and a report of a thousand log lines
// must not depend on a regex engine's recursion depth.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "client/app/diagnostics.h"

namespace corvex {
namespace {

constexpr std::string_view kHidden = "[已隐去]";

// How far the value of a key reaches in the header shape ("Name: value").
enum class Reach {
  kValue,  // one value, as in every other shape
  kLine,   // the rest of the line: a cookie header holds several pairs,
           // an authorization header a scheme and its credentials
};

struct SecretKey {
  std::string_view word;  // lower case; a key holding it names a secret
  Reach header;
};

// Every key whose name holds one of these words, in any case, has a secret
// value: access_token, ticketId, client_secret, Password, credentials,
// SVPNCOOKIE, Set-Cookie, Proxy-Authorization, code_verifier, code.
constexpr std::array<SecretKey, 9> kSecretKeys = {{
    {"token", Reach::kValue},
    {"ticket", Reach::kValue},
    {"secret", Reach::kValue},
    {"passw", Reach::kValue},
    {"credential", Reach::kValue},
    {"cookie", Reach::kLine},
    {"authorization", Reach::kLine},
    {"verifier", Reach::kValue},
    {"code", Reach::kValue},
}};

// Keys that name a secret's kind or place, not the secret: token_type,
// token_endpoint, code_challenge_method.
constexpr std::array<std::string_view, 3> kNotSecretEndings = {"_type", "_endpoint", "_method"};

// Schemes of an authorization value: the scheme stays readable.
constexpr std::array<std::string_view, 4> kSchemes = {"basic", "bearer", "digest", "negotiate"};

bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return is_blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_base64url(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}
// The characters that tokens, tickets and codes are written with.
bool is_token_char(char c) {
  return is_base64url(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// The entry of the table that `key` holds, or none.
const SecretKey* secret_key(std::string_view key) {
  const std::string name = lower(key);
  for (std::string_view ending : kNotSecretEndings) {
    if (name.ends_with(ending)) return nullptr;
  }
  for (const SecretKey& entry : kSecretKeys) {
    if (name.find(entry.word) != std::string::npos) return &entry;
  }
  return nullptr;
}

// In free text only a word that is one of the table's words (its last part
// after "_" or "-", plurals and "password" included) counts as a key, so
// that "Unicode" or "decoder" do not.
bool is_free_text_key(std::string_view key) {
  const std::string name = lower(key);
  const auto part = name.find_last_of("_-");
  const std::string_view last =
      std::string_view(name).substr(part == std::string::npos ? 0 : part + 1);
  return std::any_of(kSecretKeys.begin(), kSecretKeys.end(),
                     [&](const SecretKey& entry) { return last.starts_with(entry.word); });
}

bool starts_with_word(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && lower(text.substr(0, word.size())) == word;
}

std::size_t end_of_line(std::string_view text, std::size_t from) {
  std::size_t end = std::min(text.find('\n', from), text.size());
  if (end > from && text[end - 1] == '\r') --end;
  return end;
}

// The end of the quoted string that starts at `from` (just after its
// closing quote), or npos when it does not close on its line.
std::size_t end_of_quoted(std::string_view text, std::size_t from) {
  const char quote = text[from];
  for (std::size_t i = from + 1; i < text.size() && text[i] != '\n'; ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the JSON array or object that starts at `from`, or npos.
std::size_t end_of_bracketed(std::string_view text, std::size_t from) {
  std::string closers;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = end_of_quoted(text, i);
      if (end == std::string_view::npos) return end;
      i = end - 1;
    } else if (c == '[' || c == '{') {
      closers.push_back(c == '[' ? ']' : '}');
    } else if (c == ']' || c == '}') {
      if (c != closers.back()) return std::string_view::npos;
      closers.pop_back();
      if (closers.empty()) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of an unquoted value starting at `from`.
std::size_t end_of_plain_value(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && !is_space(text[end]) &&
         std::string_view("&\"',;}]").find(text[end]) == std::string_view::npos) {
    ++end;
  }
  return end;
}

// The length of an authorization scheme and the blanks after it at the
// start of `text`, when credentials follow; else 0.
std::size_t scheme_length(std::string_view text) {
  for (std::string_view scheme : kSchemes) {
    if (!starts_with_word(text, scheme)) continue;
    std::size_t end = scheme.size();
    if (end >= text.size() || !is_blank(text[end])) continue;
    while (end < text.size() && is_blank(text[end])) ++end;
    if (end < text.size() && !is_space(text[end])) return end;
  }
  return 0;
}

// A JSON web token at `from`: three base64url parts, the first one a JSON
// object's encoding ("eyJ"). Its length, or 0.
std::size_t jwt_length(std::string_view text, std::size_t from) {
  if (!text.substr(from).starts_with("eyJ")) return 0;
  std::size_t at = from + 3;
  const auto run = [&] {
    const std::size_t start = at;
    while (at < text.size() && is_base64url(text[at])) ++at;
    return at - start;
  };
  if (run() < 4 || at >= text.size() || text[at] != '.') return 0;
  ++at;
  if (run() < 4 || at >= text.size() || text[at] != '.') return 0;
  ++at;
  run();
  return at - from;
}

// A value in free text ("ticket T-77ab19 already issued"): a word written
// with token characters, at least six and one of them a digit, so that the
// plain words that follow "token" or "code" in log lines stay readable.
std::size_t free_text_value_length(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && is_token_char(text[end])) ++end;
  while (end > from && text[end - 1] == '.') --end;  // a sentence's full stop
  const std::string_view value = text.substr(from, end - from);
  const bool has_digit =
      std::any_of(value.begin(), value.end(), [](char c) { return std::isdigit(c); });
  return value.size() >= 6 && has_digit ? value.size() : 0;
}

class Scrubber {
 public:
  explicit Scrubber(std::string_view text) : text_(text) { out_.reserve(text.size()); }

  std::string run() && {
    while (at_ < text_.size()) {
      if (userinfo() || (at_word_start() && (jwt() || scheme() || key()))) continue;
      out_.push_back(text_[at_++]);
    }
    return std::move(out_);
  }

 private:
  bool at_word_start() const { return at_ == 0 || !is_key_char(text_[at_ - 1]); }

  // Copies the text up to `to`, then hides it up to `end` (an empty value
  // stays empty).
  void hide(std::size_t to, std::size_t end) {
    out_.append(text_.substr(at_, to - at_));
    if (end > to) out_.append(kHidden);
    at_ = std::max(to, end);
  }

  // "scheme://user:password@host": the whole user information goes.
  bool userinfo() {
    if (!text_.substr(at_).starts_with("://")) return false;
    const std::size_t start = at_ + 3;
    std::size_t end = start;
    while (end < text_.size() && !is_space(text_[end]) &&
           std::string_view("/?#\"'<>").find(text_[end]) == std::string_view::npos) {
      ++end;
    }
    const std::size_t at_sign = text_.substr(start, end - start).rfind('@');
    if (at_sign == std::string_view::npos || at_sign == 0) return false;
    hide(start, start + at_sign);
    return true;
  }

  bool jwt() {
    const std::size_t length = jwt_length(text_, at_);
    if (length == 0) return false;
    hide(at_, at_ + length);
    return true;
  }

  // "Bearer abc" anywhere: the scheme names what follows.
  bool scheme() {
    if (!starts_with_word(text_.substr(at_), "bearer")) return false;
    const std::size_t length = scheme_length(text_.substr(at_));
    if (length == 0) return false;
    hide(at_ + length, end_of_plain_value(text_, at_ + length));
    return true;
  }

  bool key() {
    std::size_t end = at_;
    while (end < text_.size() && is_key_char(text_[end])) ++end;
    if (end == at_) return false;
    const std::string_view name = text_.substr(at_, end - at_);
    const SecretKey* entry = secret_key(name);
    if (entry == nullptr) {
      out_.append(name);  // not looked into again for a key inside it
      at_ = end;
      return true;
    }
    // A quoted key ("access_token": …) ends with its quote.
    const bool quoted = at_ > 0 && (text_[at_ - 1] == '"' || text_[at_ - 1] == '\'') &&
                        end < text_.size() && text_[end] == text_[at_ - 1];
    std::size_t next = end + (quoted ? 1 : 0);
    while (next < text_.size() && is_blank(text_[next])) ++next;
    if (next < text_.size() && (text_[next] == '=' || text_[next] == ':') &&
        !text_.substr(next).starts_with("://")) {
      const bool header = text_[next] == ':' && !quoted && entry->header == Reach::kLine;
      ++next;
      while (next < text_.size() && is_blank(text_[next])) ++next;
      value(next, header);
      return true;
    }
    if (next > end && !quoted && is_free_text_key(name)) {
      if (const std::size_t length = free_text_value_length(text_, next)) {
        hide(next, next + length);
        return true;
      }
    }
    out_.append(name);
    at_ = end;
    return true;
  }

  // Hides the value that starts at `from`, after a key and its separator.
  void value(std::size_t from, bool header) {
    if (from >= text_.size() || text_[from] == '\n' || text_[from] == '\r') {
      out_.append(text_.substr(at_, from - at_));  // nothing to hide
      at_ = from;
      return;
    }
    const char first = text_[from];
    if (first == '"' || first == '\'') {
      const std::size_t end = end_of_quoted(text_, from);
      if (end == std::string_view::npos) return hide(from + 1, end_of_line(text_, from));
      return hide(from + 1, end - 1);
    }
    if (first == '[' || first == '{') {
      const std::size_t end = end_of_bracketed(text_, from);
      return hide(from, end == std::string_view::npos ? end_of_line(text_, from) : end);
    }
    const std::size_t credentials = from + scheme_length(text_.substr(from));
    if (header) return hide(credentials, end_of_line(text_, from));
    return hide(credentials, end_of_plain_value(text_, credentials));
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string out_;
};

}  // namespace

std::string Diagnostics::scrub_secrets(std::string_view text) { return Scrubber(text).run(); }

}  // namespace corvex
