// What an organisation deploys to /etc/corvex: where its services live, the
// pins of its gateway's certificates, and the policy for the tray's
// switches. Both programs read it through this one reader, at each use, so
// a changed file applies without a restart.
//
// The files are GLib key files (the `[group]` and `key = value` lines of
// NetworkManager and systemd): /etc/corvex/corvex.conf, then every
// /etc/corvex/corvex.conf.d/*.conf in name order, a later file winning key
// by key. Root acts on them, so only what root alone controls counts: the
// folders and the files must be root's and not writable by group or
// others, and no link is followed; anything else is skipped. Every value
// that cannot be used, every unknown group or key, every unreadable file
// and every skipped one yields one problem naming the file, the group and
// the key; the value is ignored and the rest still applies. Reading never
// fails: without any file every setting is unset.
//
// Ignoring suits the tray, whose settings only steer the user's own
// session. The helper enforces the pins, so it asks whether a problem
// leaves the gateway or the pins unknown (Problem::kind, group, key) and
// then refuses rather than connect without them.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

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
  // trusted-cert: one or more SHA-256 digests, ";" or "," between them in
  // the file; during a rotation the old and the new certificate's.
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

// [policy] ipv6-outside-tunnel: what becomes of IPv6 while a tunnel carries
// all of the machine's IPv4 (the tunnel itself carries no IPv6).
//   block  the helper drops IPv6 that would leave beside the tunnel
//   allow  IPv6 goes out as it would without the tunnel
enum class Ipv6OutsideTunnel { kBlock, kAllow };
// [policy] captive-portal: what the tray does behind a hotel's or an
// airport's sign-in page.
//   assist  it says so, offers the page and connects once the network is open
//   off     it looks for none
enum class PortalPolicy { kAssist, kOff };

// [policy]
struct Policy {
  std::optional<bool> automatic;  // 自动连接 for a user who has not set it
  bool automatic_locked = false;  // the organisation's value holds; the switch is greyed out
  std::optional<bool> autostart;  // 登录时自启, likewise
  bool autostart_locked = false;
  std::optional<SignIn> sign_in;  // how the sign-in is shown
  std::optional<UpdatePolicy> updates;
  std::optional<Ipv6OutsideTunnel> ipv6_outside_tunnel;
  std::optional<PortalPolicy> captive_portal;

  // The updates policy in force: self where no file sets one. Whatever
  // installs a release (the tray, the root install program) goes ahead
  // only when this is kSelf.
  UpdatePolicy update_policy() const { return updates.value_or(UpdatePolicy::kSelf); }
  // Blocked where no file allows it.
  bool blocks_ipv6_outside_tunnel() const {
    return ipv6_outside_tunnel.value_or(Ipv6OutsideTunnel::kBlock) == Ipv6OutsideTunnel::kBlock;
  }
  PortalPolicy portal_policy() const { return captive_portal.value_or(PortalPolicy::kAssist); }
};

// [network]
struct Network {
  // portal-probe: a plain-http URL that answers 204 on an open network; a
  // captive portal answers it with its redirect or its page.
  std::optional<std::string> portal_probe;
};

// [trusted-network]: the company's own network, told by a beacon: an
// internal TLS server, reachable only inside the company, whose
// certificate is pinned by its SHA-256 digest as the gateway's is. A name
// (a Wi-Fi's, a DNS suffix) would be trivially spoofed; the certificate
// is not. Both keys must be usable, or there is no trusted network (one
// problem says so).
struct TrustedNetwork {
  std::optional<std::string> beacon;  // beacon: host, colon, port
  // beacon-cert: one or more digests, ";" or "," between them, as trusted-cert.
  std::optional<std::vector<std::string>> beacon_certs;

  bool usable() const { return beacon.has_value() && beacon_certs.has_value(); }
};

// One thing of the files that was not used.
struct Problem {
  enum class Kind {
    // An unknown group or key, or a value that cannot be used: ignored.
    kValue,
    // A file that could not be read or parsed, or a drop-in folder that could
    // not be listed: whatever it sets is unknown.
    kUnreadable,
    // A file or folder that is not root's alone, or a link: skipped.
    kUntrusted,
  };
  Kind kind;
  // The text to log, such as
  // "配置文件 /etc/corvex/corvex.conf: [endpoints] trusted-cert 不是 64 位十六进制摘要";
  // the program puts its own prefix in front.
  std::string text;
  // For kValue: the group and the key (empty for a whole unknown group).
  std::string group{};
  std::string key{};
  // The file or folder as it was when read (path, device, inode, size,
  // modification time), so that a program can say each problem once per
  // change of its file (ProblemMemory).
  std::string version{};
};

struct OrganisationConfig {
  Endpoints endpoints;
  Policy policy;
  Network network;
  TrustedNetwork trusted_network;
  // In reading order.
  std::vector<Problem> problems;
  // The files read, lowest first, and for every key whose value is in force
  // ("[policy] updates") the file it came from, so that the diagnostics can
  // say where each setting was made.
  std::vector<std::filesystem::path> files{};
  std::map<std::string, std::filesystem::path> origins{};

  // The file that set `key` of `group`; null where no file did.
  const std::filesystem::path* origin(std::string_view group, std::string_view key) const;
};

// The files that apply, lowest first: `dir`/corvex.conf when it exists,
// then the files named *.conf in `dir`/corvex.conf.d by byte order of their
// names, each as a descriptor opened without following a link and checked
// to be a regular file of root's that only root may write; the folders
// are checked the same way and corvex.conf.d is listed through its own
// descriptor, so no link anywhere below `dir` leads elsewhere. Folders
// inside corvex.conf.d do not count. A file or folder that fails the checks
// is skipped with a kUntrusted problem; one that cannot be opened or listed
// adds a kUnreadable one.
struct OpenedFile {
  std::filesystem::path path;
  UniqueFd fd;
  std::string version;  // as Problem::version
};
std::vector<OpenedFile> config_files(const std::filesystem::path& dir,
                                     std::vector<Problem>& problems);

// Reads every file of `dir` (the programs pass kConfigDir; tests their own
// folder) and merges them.
OrganisationConfig read_organisation_config(const std::filesystem::path& dir = kConfigDir);

// What a program that reads the files at every connect attempt has said of
// them, so that it says each problem once per change of its file rather
// than at every attempt. Safe to use from several threads.
class ProblemMemory {
 public:
  // The texts of `problems` that the previous call did not have for the same
  // version of their file, in order; remembers `problems` (only the last
  // call's, so the memory stays as small as the files' problems, and a file
  // changed back is a change too).
  std::vector<std::string> fresh(const std::vector<Problem>& problems);

 private:
  std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> said_;  // (version, text)
};

// The program's one memory, for every place in it that logs the problems.
ProblemMemory& problem_memory();

// A setting the files may hold, as "[group] key".
struct SettingName {
  std::string_view group;
  std::string_view key;
  bool operator==(const SettingName&) const = default;
};

// Every setting the reader knows, a group's keys together.
std::vector<SettingName> known_settings();

// Splits "host:port" at the last colon; without a colon the whole text is the
// host and the port is "443". Both programs split the gateway this one way,
// so that the helper compares what the client sends.
std::pair<std::string, std::string> split_gateway(std::string_view gateway);

}  // namespace corvex::config
