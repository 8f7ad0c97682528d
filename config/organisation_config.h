// What an organisation deploys to /etc/corvex: where its services live, the
// pins of its gateway's certificates, and the policy for the tray's
// switches. Both programs read it through this one reader, at each use, so
// a changed file applies without a restart.
//
// The files are GLib key files (the `[group]` and `key = value` lines of
// NetworkManager and systemd): /etc/corvex/corvex.conf, then every
// /etc/corvex/corvex.conf.d/*.conf in name order, a later file winning key
// by key. Every value that cannot be used, every unknown group or key and
// every unreadable file yields one problem text naming the file, the group
// and the key; the value is ignored and the rest still applies. Reading
// never fails: without any file every setting is unset.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::config {

inline constexpr char kConfigDir[] = "/etc/corvex";
inline constexpr char kMainFile[] = "corvex.conf";
inline constexpr char kDropInDir[] = "corvex.conf.d";

// [endpoints]: each key means what the field of the client's endpoint
// record means; unset when no file sets a usable value.
struct Endpoints {
  std::optional<std::string> issuer;     // issuer
  std::optional<std::string> client_id;  // client-id
  std::optional<std::string> scope;      // scope
  std::optional<std::string> bridge;     // bridge
  std::optional<std::string> gateway;    // gateway: host, colon, port
  // trusted-cert: one or more SHA-256 digests, ";" between them in the file;
  // during a rotation the old and the new certificate's.
  std::optional<std::vector<std::string>> trusted_certs;
};

enum class SignIn { kWindow, kBrowser };

// [policy] updates: who brings new releases.
//   self     the tray checks, downloads, verifies and has them installed
//   notify   the tray checks and tells the user; IT or the system's own
//            updates (an apt repository) install them
//   managed  the tray never asks the update server
// The older `true` reads as self and `false` as managed.
enum class UpdatePolicy { kSelf, kNotify, kManaged };

// "self", "notify", "managed": the words of the file and of `--status --json`.
std::string_view update_policy_key(UpdatePolicy policy);

// [policy]
struct Policy {
  std::optional<bool> automatic;  // 自动连接 for a user who has not set it
  bool automatic_locked = false;  // the organisation's value holds; the switch is greyed out
  std::optional<bool> autostart;  // 登录时自启, likewise
  bool autostart_locked = false;
  std::optional<SignIn> sign_in;  // how the sign-in is shown
  std::optional<UpdatePolicy> updates;

  // The updates policy in force: self where no file sets one. Whatever
  // installs a release (the tray, the root install program) goes ahead
  // only when this is kSelf.
  UpdatePolicy update_policy() const { return updates.value_or(UpdatePolicy::kSelf); }
};

struct OrganisationConfig {
  Endpoints endpoints;
  Policy policy;
  // One text per thing not used, in reading order, such as
  // "配置文件 /etc/corvex/corvex.conf: [endpoints] trusted-cert 不是 64 位十六进制摘要";
  // the program puts its own prefix in front when it logs them.
  std::vector<std::string> problems;
};

// The files that apply, lowest first: `dir`/corvex.conf when it exists,
// then the regular files named *.conf in `dir`/corvex.conf.d by byte order
// of their names. A folder that cannot be listed adds a problem.
std::vector<std::filesystem::path> config_files(const std::filesystem::path& dir,
                                                std::vector<std::string>& problems);

// Reads every file of `dir` (the programs pass kConfigDir; tests their own
// folder) and merges them.
OrganisationConfig read_organisation_config(const std::filesystem::path& dir = kConfigDir);

// Splits "host:port" at the last colon; without a colon the whole text is the
// host and the port is "443". Both programs split the gateway this one way,
// so that the helper compares what the client sends.
std::pair<std::string, std::string> split_gateway(std::string_view gateway);

}  // namespace corvex::config
