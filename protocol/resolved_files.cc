/*
 * Decides from the text of two system files whether name lookups reach systemd-resolved. Each file
 * is read whole, cut into lines and then into words, and the two text checks work on those words
 * without touching the disk. The words are views into the text, so it must outlive them.
 */
#include "protocol/resolved_files.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvex::protocol {
namespace {

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The words of `line` before a comment ("#" or ";" in resolv.conf, "#" in
// nsswitch.conf).
std::vector<std::string_view> words_of(std::string_view line, std::string_view comment) {
  // With no comment on the line, find_first_of gives npos and substr keeps it whole.
  line = line.substr(0, line.find_first_of(comment));
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t\r");
    words.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return words;
}

template <class Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    each(text.substr(0, end));
    // A last line without a line feed is still passed on, and the loop then ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

}  // namespace

bool resolv_conf_names_only_stub(std::string_view text) {
  bool stub = false, other = false;
  for_each_line(text, [&](std::string_view line) {
    const auto words = words_of(line, "#;");
    if (words.size() < 2 || words[0] != "nameserver") return;
    (words[1] == kResolvedStub ? stub : other) = true;
  });
  // One foreign server is enough for a no, wherever it stands; a text without any nameserver line
  // leaves both flags false and is also a no.
  return stub && !other;
}

bool nsswitch_hosts_use_resolve(std::string_view text) {
  bool uses = false;
  for_each_line(text, [&](std::string_view line) {
    const auto words = words_of(line, "#");
    if (words.empty() || words[0] != "hosts:") return;
    // Word 0 is the "hosts:" key. An action set apart by a space is a word starting with "[",
    // whose part before the bracket is empty and so matches no service.
    for (std::size_t i = 1; i < words.size(); ++i) {
      // A service may carry its action right after it: "resolve[!UNAVAIL=return]".
      if (words[i].substr(0, words[i].find('[')) == "resolve") uses = true;
    }
  });
  return uses;
}

bool lookups_go_through_resolved() {
  if (const auto resolv = read_text(kResolvConfPath);
      resolv && resolv_conf_names_only_stub(*resolv))
    return true;
  // Read only when resolv.conf did not already give a yes.
  const auto nsswitch = read_text(kNsswitchPath);
  return nsswitch && nsswitch_hosts_use_resolve(*nsswitch);
}

}  // namespace corvex::protocol
