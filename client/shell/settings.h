// The two user switches and the per-user configuration paths.
//
// Nothing here reports an error: reading falls back to both switches off
// (or to what the organisation's /etc/corvex sets) and writing is best
// effort. There is no in-memory copy: every load reads the
// file again, every save rewrites it whole (atomically, through a temporary
// file in the same directory, so a concurrent load never sees half a file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvex {

namespace config {
struct Policy;
}

// Recomputed from the process environment on every call.
struct ConfigPaths {
  // XDG_CONFIG_HOME when set and valid UTF-8 (even when empty), else
  // HOME (or "." when HOME is unset or not UTF-8) joined with ".config".
  static std::filesystem::path base_dir();
  static std::filesystem::path settings_dir();    // base_dir/corvex
  static std::filesystem::path settings_file();   // settings_dir/settings.json
  static std::filesystem::path autostart_dir();   // base_dir/autostart
  static std::filesystem::path autostart_file();  // autostart_dir/corvex.desktop
};

// What settings.json itself says: a switch the user never set is absent.
struct StoredSettings {
  std::optional<bool> auto_connect;
  std::optional<bool> autostart;
};

struct Settings {
  bool auto_connect = false;  // connect at start-up and again after a drop
  bool autostart = false;     // start the program at login
  // The organisation's /etc/corvex fixes the switch ([policy]
  // automatic-locked, autostart-locked): its menu item is greyed out and
  // settings.json cannot change it.
  bool auto_connect_locked = false;
  bool autostart_locked = false;

  friend bool operator==(const Settings&, const Settings&) = default;

  // Reads ConfigPaths::settings_file() and the organisation's policy from
  // /etc/corvex (its problems are logged elsewhere); never fails.
  static Settings load();
  // The same with the organisation's policy as the caller read it.
  static Settings load(const config::Policy& policy);

  // A switch takes, lowest first, the built-in off, the organisation's
  // value ([policy] automatic, autostart), then the user's own from
  // settings.json; a locked switch takes the organisation's value (off when
  // it gives none) whatever the user stored.
  static Settings resolve(const StoredSettings& stored, const config::Policy& policy);
  // Writes both values to ConfigPaths::settings_file(), creating the
  // directory as needed; failures are ignored.
  static void save(bool auto_connect, bool autostart);

  // The same two operations on an explicit file.
  static Settings load_from(const std::filesystem::path& file);
  static void save_to(const std::filesystem::path& file, bool auto_connect, bool autostart);

  // A JSON object with the optional boolean members "auto_connect" and
  // "autostart" (each at most once; other members ignored), or a JSON array
  // of at most two booleans read by position. Anything else, including text
  // that is not UTF-8, gives both switches off.
  static Settings parse(std::string_view text);
  // The same, keeping which switches the text sets; nothing for text that
  // gives the defaults.
  static StoredSettings parse_stored(std::string_view text);
  static StoredSettings load_stored_from(const std::filesystem::path& file);
  // The file's exact text: four lines, two-space indent, no final line feed.
  static std::string render(bool auto_connect, bool autostart);
};

}  // namespace corvex
