/*
 * Turns the text of settings.json into the two switches and back, and merges the stored values
 * with the organisation's policy. A load reads the file whole, checks its encoding, runs it
 * through an event-driven JSON reader and gets one optional per switch; an absent one lets the
 * policy decide, which a plain false could not express. Unreadable or rejected text ends up as two
 * absent switches, so callers need no error path. Saving renders both values and replaces the
 * file. No state is kept between calls.
 */
#include "client/shell/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "client/common/environment.h"
#include "client/shell/atomic_file.h"
#include "config/organisation_config.h"

namespace corvex {
namespace {

// Sees the parse event by event, so that a repeated member is noticed (a
// parsed json object would silently keep one of them). Returning false from
// any event ends the parse as a failure.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Settings settings;

  bool null() override { return other_value(); }
  bool boolean(bool value) override {
    // A bare boolean as the whole text (depth 0) fails; one nested inside an ignored member (depth
    // 2 or more) passes without effect.
    if (depth_ != 1) return depth_ > 1;
    if (top_ == Top::kArray) {
      if (index_ == 0) settings.auto_connect = value;
      if (index_ == 1) settings.autostart = value;
      // Counts the elements seen: a third boolean, as in [true, false, true], brings index_ to 3
      // and fails the parse.
      return ++index_ <= 2;
    }
    if (member_ != nullptr) *member_ = value;
    return true;
  }
  bool number_integer(number_integer_t) override { return other_value(); }
  bool number_unsigned(number_unsigned_t) override { return other_value(); }
  bool number_float(number_float_t, const string_t&) override { return other_value(); }
  bool string(string_t&) override { return other_value(); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Top::kObject); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Top::kArray); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // Names inside nested objects are not switches: {"x": {"autostart": true}} sets nothing and
    // does not count towards a repeat.
    if (depth_ != 1) return true;
    // Cleared first, so that the value of an unknown member cannot land in the switch named before
    // it.
    member_ = nullptr;
    if (name == "auto_connect") {
      if (seen_auto_connect_) return false;
      seen_auto_connect_ = true;
      member_ = &settings.auto_connect;
    } else if (name == "autostart") {
      if (seen_autostart_) return false;
      seen_autostart_ = true;
      member_ = &settings.autostart;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // Which switches the text set: by name in an object, by position in an
  // array.
  StoredSettings stored() const {
    StoredSettings result;
    const bool array = top_ == Top::kArray;
    // index_ counts array elements, so [true] sets auto_connect and leaves autostart absent rather
    // than false.
    if (array ? index_ > 0 : seen_auto_connect_) result.auto_connect = settings.auto_connect;
    if (array ? index_ > 1 : seen_autostart_) result.autostart = settings.autostart;
    return result;
  }

 private:
  enum class Top { kNone, kObject, kArray };

  // A value that is not a boolean: fine inside an ignored member, fatal
  // anywhere the two switches are read from.
  bool other_value() {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    // At depth 1, member_ is null both for an unknown member and throughout an array, hence the
    // test of top_: {"x": 1} passes, [1] and {"autostart": 1} fail.
    return top_ == Top::kObject && member_ == nullptr;
  }

  bool open(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1 && !other_value()) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    // top_ stays set after the last close, because stored() still needs it.
    --depth_;
    return true;
  }

  Top top_ = Top::kNone;
  int depth_ = 0;
  std::size_t index_ = 0;
  bool* member_ = nullptr;
  bool seen_auto_connect_ = false;
  bool seen_autostart_ = false;
};

// The whole file, or nothing when it cannot be opened or read.
bool read_whole_file(const std::filesystem::path& file, std::string& out) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // `out` may already hold the first part of the file here, so callers must drop it on false.
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::filesystem::path ConfigPaths::base_dir() {
  if (auto xdg = read_environment("XDG_CONFIG_HOME", EnvValue::kText)) return *xdg;
  return std::filesystem::path(read_environment("HOME", EnvValue::kText).value_or(".")) / ".config";
}

std::filesystem::path ConfigPaths::settings_dir() { return base_dir() / "corvex"; }
std::filesystem::path ConfigPaths::settings_file() { return settings_dir() / "settings.json"; }
std::filesystem::path ConfigPaths::autostart_dir() { return base_dir() / "autostart"; }
std::filesystem::path ConfigPaths::autostart_file() { return autostart_dir() / "corvex.desktop"; }

StoredSettings Settings::parse_stored(std::string_view text) {
  if (!is_valid_utf8(text)) return {};
  // The JSON reader would skip a byte order mark; the file format allows
  // only space, tab, line feed and carriage return around the value.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  SettingsReader reader;
  // A failure discards switches already read, too: with a repeated "autostart", a valid
  // "auto_connect" before it is lost as well.
  if (!nlohmann::json::sax_parse(text, &reader)) return {};
  return reader.stored();
}

// Applies no policy: absent switches become off and both lock flags stay false.
Settings Settings::parse(std::string_view text) {
  const StoredSettings stored = parse_stored(text);
  return {.auto_connect = stored.auto_connect.value_or(false),
          .autostart = stored.autostart.value_or(false)};
}

Settings Settings::resolve(const StoredSettings& stored, const config::Policy& policy) {
  const auto decide = [](std::optional<bool> own, std::optional<bool> organisation, bool locked) {
    if (locked) return organisation.value_or(false);
    // A stored false beats an organisation's true; only an absent value falls through to it.
    return own.value_or(organisation.value_or(false));
  };
  return {
      .auto_connect = decide(stored.auto_connect, policy.automatic, policy.automatic_locked),
      .autostart = decide(stored.autostart, policy.autostart, policy.autostart_locked),
      .auto_connect_locked = policy.automatic_locked,
      .autostart_locked = policy.autostart_locked,
  };
}

std::string Settings::render(bool auto_connect, bool autostart) {
  auto word = [](bool value) { return value ? "true" : "false"; };
  return std::string("{\n  \"auto_connect\": ") + word(auto_connect) +
         ",\n  \"autostart\": " + word(autostart) + "\n}";
}

StoredSettings Settings::load_stored_from(const std::filesystem::path& file) {
  std::string text;
  // A missing file counts as nothing stored, so on a first start the policy's values apply.
  if (!read_whole_file(file, text)) return {};
  return parse_stored(text);
}

Settings Settings::load_from(const std::filesystem::path& file) {
  std::string text;
  if (!read_whole_file(file, text)) return {};
  return parse(text);
}

void Settings::save_to(const std::filesystem::path& file, bool auto_connect, bool autostart) {
  std::error_code ignored;  // an existing or uncreatable directory shows in the write
  std::filesystem::create_directories(file.parent_path(), ignored);
  (void)replace_file_atomically(file, render(auto_connect, autostart));  // best effort
}

Settings Settings::load() { return load(config::read_organisation_config().policy); }

Settings Settings::load(const config::Policy& policy) {
  return resolve(load_stored_from(ConfigPaths::settings_file()), policy);
}

// Both members are written, so after a successful save neither switch is absent and unlocked
// policy values no longer show through, even for the switch the user left alone.
void Settings::save(bool auto_connect, bool autostart) {
  save_to(ConfigPaths::settings_file(), auto_connect, autostart);
}

}  // namespace corvex
