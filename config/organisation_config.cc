#include "config/organisation_config.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "base/c_handle.h"
#include "base/io.h"
#include "base/utf8.h"
#include "config/glib_handles.h"
#include "protocol/tunnel_conf.h"

namespace corvex::config {
namespace {

namespace fs = std::filesystem;

// A line break or another control character but the tab, which no value of
// ours may hold.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string origin_key(std::string_view group, std::string_view key) {
  return "[" + std::string(group) + "] " + std::string(key);
}

// The words of the settings that take one of a few: each with what it
// means, and the refusal that names the ones to use.
struct Booleans {
  using Value = bool;
  static constexpr std::pair<std::string_view, bool> kWords[] = {{"true", true}, {"false", false}};
  static constexpr std::string_view kRefusal = "不是 true 或 false";
};

struct SignInWords {
  using Value = SignIn;
  static constexpr std::pair<std::string_view, SignIn> kWords[] = {{"window", SignIn::kWindow},
                                                                   {"browser", SignIn::kBrowser}};
  static constexpr std::string_view kRefusal = "不是 window 或 browser";
};

// The older true and false, which fleets already deploy, keep their meaning.
struct UpdateWords {
  using Value = UpdatePolicy;
  static constexpr std::pair<std::string_view, UpdatePolicy> kWords[] = {
      {"self", UpdatePolicy::kSelf},
      {"true", UpdatePolicy::kSelf},
      {"notify", UpdatePolicy::kNotify},
      {"managed", UpdatePolicy::kManaged},
      {"false", UpdatePolicy::kManaged}};
  static constexpr std::string_view kRefusal = "不是 self、notify 或 managed";
};

struct Ipv6Words {
  using Value = Ipv6OutsideTunnel;
  static constexpr std::pair<std::string_view, Ipv6OutsideTunnel> kWords[] = {
      {"block", Ipv6OutsideTunnel::kBlock}, {"allow", Ipv6OutsideTunnel::kAllow}};
  static constexpr std::string_view kRefusal = "不是 block 或 allow";
};

struct PortalWords {
  using Value = PortalPolicy;
  static constexpr std::pair<std::string_view, PortalPolicy> kWords[] = {
      {"assist", PortalPolicy::kAssist}, {"off", PortalPolicy::kOff}};
  static constexpr std::string_view kRefusal = "不是 assist 或 off";
};

// What a value read from a file must be, and where a usable one goes. Each
// parser below reads one key's value into its field, or says the problem.
class FileReader {
 public:
  FileReader(OrganisationConfig& out, const OpenedFile& file, GKeyFile* keys)
      : out_(out), file_(file.path.string()), version_(file.version), keys_(keys) {}

  void read_all();

  OrganisationConfig& config() { return out_; }

  void text(std::string_view group, std::string_view key, std::optional<std::string>& field) {
    auto v = value(group, key);
    if (!v) return;
    if (v->empty()) {
      problem(group, key, "为空");
    } else if (std::any_of(v->begin(), v->end(), [](char c) {
                 return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
               })) {
      problem(group, key, "含有控制字符");
    } else {
      field = std::move(*v);
    }
  }

  void digests(std::string_view group, std::string_view key,
               std::optional<std::vector<std::string>>& field) {
    auto v = value(group, key);
    if (!v) return;
    if (has_control_character(*v)) return problem(group, key, "不是 64 位十六进制摘要");
    // ";" as a key file writes lists, "," as the client's request and
    // OLV_TRUSTED_CERT carry them: an administrator may well write either.
    std::vector<std::string_view> items;
    for (std::string_view rest = *v;;) {
      const auto end = rest.find_first_of(";,");
      items.push_back(trim_white_space(rest.substr(0, end)));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    // A list may end in a separator, as GKeyFile itself writes lists.
    if (items.size() > 1 && items.back().empty()) items.pop_back();
    if (std::all_of(items.begin(), items.end(), protocol::is_sha256_digest)) {
      field = std::vector<std::string>(items.begin(), items.end());
    } else {
      problem(group, key, "不是 64 位十六进制摘要");
    }
  }

  // A host name or IPv4 address, a colon and a port: the host goes into a
  // URL, so only the letters of a name are taken.
  void host_and_port(std::string_view group, std::string_view key,
                     std::optional<std::string>& field) {
    auto v = value(group, key);
    if (!v) return;
    const auto [host, port] = split_gateway(*v);
    const bool host_ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
    const bool port_ok =
        v->find(':') != std::string::npos && !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        std::stoul(port) >= 1 && std::stoul(port) <= 65535;
    if (host_ok && port_ok) {
      field = std::move(*v);
    } else {
      problem(group, key, "不是 主机:端口");
    }
  }

  // A portal intercepts only what it can read: the probe must be plain
  // http, with a host.
  void probe_url(std::string_view group, std::string_view key, std::optional<std::string>& field) {
    std::optional<std::string> url;
    text(group, key, url);
    if (!url) return;
    const GUriPtr parsed(g_uri_parse(url->c_str(), G_URI_FLAGS_NONE, nullptr));
    const char* host = parsed ? g_uri_get_host(parsed.get()) : nullptr;
    const bool usable =
        parsed && g_strcmp0(g_uri_get_scheme(parsed.get()), "http") == 0 && host && *host != '\0';
    if (usable) {
      field = std::move(url);
    } else {
      problem(group, key, "不是 http:// 网址");
    }
  }

  // A value that is one of a few words (`Words::kWords`: each word and what
  // it means), refused with `Words::kRefusal` otherwise.
  template <class Words>
  void one_of(std::string_view group, std::string_view key,
              std::optional<typename Words::Value>& field) {
    auto v = value(group, key);
    if (!v) return;
    for (const auto& [word, meaning] : Words::kWords) {
      if (*v == word) {
        field = meaning;
        return;
      }
    }
    problem(group, key, Words::kRefusal);
  }

  void boolean(std::string_view group, std::string_view key, std::optional<bool>& field) {
    one_of<Booleans>(group, key, field);
  }

  void lock(std::string_view group, std::string_view key, bool& field) {
    std::optional<bool> locked;
    boolean(group, key, locked);
    if (locked) field = *locked;
  }

 private:
  // The value as text (GKeyFile's escapes undone), or nothing with the
  // problem said.
  std::optional<std::string> value(std::string_view group, std::string_view key) {
    GErrorSlot error;
    const GCharPtr raw(g_key_file_get_string(keys_, std::string(group).c_str(),
                                             std::string(key).c_str(), error.out()));
    if (!raw) {
      const GErrorPtr e = error.take();
      problem(group, key, std::string("无法读取: ") + (e ? e->message : "?"));
      return std::nullopt;
    }
    // GKeyFile drops the spaces before a value; one after it is as surely a
    // slip in a host name or a digest. A value with a control character is
    // kept whole, so that the checks refuse it rather than trim a line
    // break off into something usable.
    const std::string_view text = raw.get();
    return std::string(has_control_character(text) ? text : trim_white_space(text));
  }

  void problem(std::string_view group, std::string_view key, std::string_view why) {
    record(group, key, "[" + std::string(group) + "] " + std::string(key) + " " + std::string(why));
  }
  void record(std::string_view group, std::string_view key, const std::string& what) {
    out_.problems.push_back(Problem{.kind = Problem::Kind::kValue,
                                    .text = "配置文件 " + file_ + ": " + what,
                                    .group = std::string(group),
                                    .key = std::string(key),
                                    .version = version_});
  }

  OrganisationConfig& out_;
  std::string file_;
  std::string version_;
  GKeyFile* keys_;
};

// One setting of the files: its group and key, and how its value is read
// into its field. The reader, the man page's test and the conffile's test
// all go by this table.
struct Setting {
  std::string_view group;
  std::string_view key;
  void (*read)(FileReader& reader, std::string_view group, std::string_view key);
};

// The reader of a row: `Parse` reads the value into the field `Field` of
// the section `Section` of the configuration.
template <auto Parse, auto Section, auto Field>
void into(FileReader& reader, std::string_view group, std::string_view key) {
  (reader.*Parse)(group, key, (reader.config().*Section).*Field);
}

using R = FileReader;
using C = OrganisationConfig;

constexpr Setting kSettings[] = {
    {"endpoints", "issuer", into<&R::text, &C::endpoints, &Endpoints::issuer>},
    {"endpoints", "client-id", into<&R::text, &C::endpoints, &Endpoints::client_id>},
    {"endpoints", "scope", into<&R::text, &C::endpoints, &Endpoints::scope>},
    {"endpoints", "bridge", into<&R::text, &C::endpoints, &Endpoints::bridge>},
    {"endpoints", "gateway", into<&R::text, &C::endpoints, &Endpoints::gateway>},
    {"endpoints", "trusted-cert", into<&R::digests, &C::endpoints, &Endpoints::trusted_certs>},
    {"policy", "automatic", into<&R::boolean, &C::policy, &Policy::automatic>},
    {"policy", "automatic-locked", into<&R::lock, &C::policy, &Policy::automatic_locked>},
    {"policy", "autostart", into<&R::boolean, &C::policy, &Policy::autostart>},
    {"policy", "autostart-locked", into<&R::lock, &C::policy, &Policy::autostart_locked>},
    {"policy", "sign-in", into<&R::one_of<SignInWords>, &C::policy, &Policy::sign_in>},
    {"policy", "updates", into<&R::one_of<UpdateWords>, &C::policy, &Policy::updates>},
    {"policy", "ipv6-outside-tunnel",
     into<&R::one_of<Ipv6Words>, &C::policy, &Policy::ipv6_outside_tunnel>},
    {"policy", "captive-portal",
     into<&R::one_of<PortalWords>, &C::policy, &Policy::captive_portal>},
    {"network", "portal-probe", into<&R::probe_url, &C::network, &Network::portal_probe>},
    {"trusted-network", "beacon",
     into<&R::host_and_port, &C::trusted_network, &TrustedNetwork::beacon>},
    {"trusted-network", "beacon-cert",
     into<&R::digests, &C::trusted_network, &TrustedNetwork::beacon_certs>},
};

bool is_known_group(std::string_view group) {
  return std::any_of(std::begin(kSettings), std::end(kSettings),
                     [&](const Setting& s) { return s.group == group; });
}

const Setting* setting(std::string_view group, std::string_view key) {
  for (const Setting& s : kSettings) {
    if (s.group == group && s.key == key) return &s;
  }
  return nullptr;
}

void FileReader::read_all() {
  gsize group_count = 0;
  const GStrvPtr groups(g_key_file_get_groups(keys_, &group_count));
  for (gsize g = 0; g < group_count; ++g) {
    const std::string_view group = groups.get()[g];
    if (!is_known_group(group)) {
      record(group, "", "[" + std::string(group) + "] 不是已知的组,整组已忽略");
      continue;
    }
    gsize key_count = 0;
    const GStrvPtr keys(
        g_key_file_get_keys(keys_, std::string(group).c_str(), &key_count, nullptr));
    if (!keys) continue;
    for (gsize k = 0; k < key_count; ++k) {
      const std::string_view key = keys.get()[k];
      const Setting* known = setting(group, key);
      if (!known) {
        problem(group, key, "不是已知的设置,已忽略");
        continue;
      }
      // Every key that is not taken says why, so one that says nothing
      // was taken: this file's value is now the one in force.
      const std::size_t said = out_.problems.size();
      known->read(*this, group, key);
      if (out_.problems.size() == said) out_.origins[origin_key(group, key)] = file_;
    }
  }
}

// No administrator's file comes near this; a larger one is no key file of ours.
constexpr std::size_t kFileLimit = 1 << 20;

void read_file(OrganisationConfig& out, const OpenedFile& file) {
  const auto unreadable = [&](const std::string& why) {
    out.problems.push_back(
        Problem{.kind = Problem::Kind::kUnreadable,
                .text = "配置文件 " + file.path.string() + ": 无法读取,整个文件已忽略: " + why,
                .version = file.version});
  };
  const auto text = read_to_end_within(file.fd.get(), kFileLimit);
  if (!text) return unreadable(errno_description(errno));
  const GKeyFilePtr keys(g_key_file_new());
  // Kept so that a translated key ("gateway[de]"), which nothing here reads,
  // is listed and said rather than dropped unseen.
  GErrorSlot error;
  if (!g_key_file_load_from_data(keys.get(), text->data(), text->size(),
                                 G_KEY_FILE_KEEP_TRANSLATIONS, error.out())) {
    const GErrorPtr e = error.take();
    return unreadable(e ? e->message : "?");
  }
  FileReader(out, file, keys.get()).read_all();
}

using DirPtr = CHandle<DIR, closedir>;

// Which file of its kind a program read: the path and what changes with
// any edit, whether in place (size, modification time) or by a new file
// renamed over it (device, inode).
std::string version_of(const fs::path& path, const struct stat& st) {
  return path.string() + "\n" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Opens `name` in the folder `at` without following a link, and keeps it
// when it is a regular file (or a folder, with `folder`) that only root may
// change. Anything else is said as a problem, except what does not count:
// nothing by that name, or a drop-in name that is not a file (`quiet_kind`).
UniqueFd open_trusted(int at, const std::string& name, const fs::path& path, bool folder,
                      bool quiet_kind, std::vector<Problem>& problems, std::string& version) {
  const std::string what = (folder ? "配置文件夹 " : "配置文件 ") + path.string() + ": ";
  const auto say = [&](Problem::Kind kind, const std::string& why, std::string seen) {
    problems.push_back(Problem{.kind = kind, .text = what + why, .version = std::move(seen)});
  };
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
  UniqueFd fd(::openat(at, name.c_str(), flags));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return {};
    // O_NOFOLLOW refuses a link with ELOOP (with O_DIRECTORY maybe ENOTDIR);
    // a file where a folder belongs, or a path through one, holds nothing.
    if (err == ELOOP || err == ENOTDIR) {
      struct stat link {};
      if (::fstatat(at, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        say(Problem::Kind::kUntrusted, "是符号链接,已跳过", version_of(path, link));
      }
      return {};
    }
    say(Problem::Kind::kUnreadable,
        "无法读取,整个" + std::string(folder ? "文件夹" : "文件") +
            "已忽略: " + errno_description(err),
        "");
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) {
    say(Problem::Kind::kUnreadable, "无法读取,已忽略: " + errno_description(errno), "");
    return {};
  }
  version = version_of(path, st);
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    if (!quiet_kind) {
      say(Problem::Kind::kUnreadable, folder ? "不是文件夹,已忽略" : "不是普通文件,已忽略",
          version);
    }
    return {};
  }
  if (st.st_uid != 0) {
    say(Problem::Kind::kUntrusted, "不属于 root(属主 uid " + std::to_string(st.st_uid) + "),已跳过",
        version);
    return {};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    say(Problem::Kind::kUntrusted, "组或其他用户可写,已跳过", version);
    return {};
  }
  return fd;
}

// The names of the drop-ins in the folder `folder`, in byte order: editors'
// backups (*.conf~, *.conf.dpkg-old) do not count.
std::vector<std::string> drop_in_names(int folder, const fs::path& path, const std::string& version,
                                       std::vector<Problem>& problems) {
  std::vector<std::string> names;
  const auto unreadable = [&](int err) {
    problems.push_back(Problem{.kind = Problem::Kind::kUnreadable,
                               .text = "配置文件夹 " + path.string() +
                                       ": 无法读取,整个文件夹已忽略: " + errno_description(err),
                               .version = version});
    names.clear();
  };
  // fdopendir takes the descriptor it is given; the folder's own stays for
  // the openat of each name.
  UniqueFd listing(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!listing) {
    unreadable(errno);
    return names;
  }
  DirPtr dir(::fdopendir(listing.get()));
  if (!dir) {
    unreadable(errno);
    return names;
  }
  (void)listing.release();
  ::rewinddir(dir.get());
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) unreadable(errno);
      break;
    }
    const std::string name = entry->d_name;
    if (fs::path(name).extension() == ".conf") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<OpenedFile> config_files(const fs::path& dir, std::vector<Problem>& problems) {
  std::vector<OpenedFile> files;
  std::string version;
  // The folder itself is opened by its path: above it lies /etc, root's.
  const UniqueFd top = open_trusted(AT_FDCWD, dir.string(), dir, true, false, problems, version);
  if (!top) return files;

  const fs::path main = dir / kMainFile;
  if (UniqueFd fd = open_trusted(top.get(), kMainFile, main, false, false, problems, version)) {
    files.push_back({main, std::move(fd), version});
  }

  const fs::path drop_ins = dir / kDropInDir;
  std::string folder_version;
  const UniqueFd folder =
      open_trusted(top.get(), kDropInDir, drop_ins, true, true, problems, folder_version);
  if (!folder) return files;
  for (const std::string& name : drop_in_names(folder.get(), drop_ins, folder_version, problems)) {
    const fs::path path = drop_ins / name;
    if (UniqueFd fd = open_trusted(folder.get(), name, path, false, true, problems, version)) {
      files.push_back({path, std::move(fd), version});
    }
  }
  return files;
}

OrganisationConfig read_organisation_config(const fs::path& dir) {
  OrganisationConfig config;
  std::string versions;
  for (const auto& file : config_files(dir, config.problems)) {
    config.files.push_back(file.path);
    read_file(config, file);
    versions += file.version + "\n";
  }
  // Half a trusted network is none: said once for the files as they are,
  // since the two keys may well come from different files.
  TrustedNetwork& trusted = config.trusted_network;
  const bool named = std::any_of(config.problems.begin(), config.problems.end(),
                                 [](const Problem& p) { return p.group == "trusted-network"; });
  if ((named || trusted.beacon || trusted.beacon_certs) && !trusted.usable()) {
    trusted = TrustedNetwork{};
    config.problems.push_back(
        Problem{.kind = Problem::Kind::kValue,
                .text = "配置文件夹 " + dir.string() +
                        ": [trusted-network] 需要 beacon 与 beacon-cert 都可用,未启用公司网络识别",
                .group = "trusted-network",
                .version = versions});
  }
  return config;
}

const std::filesystem::path* OrganisationConfig::origin(std::string_view group,
                                                        std::string_view key) const {
  const auto found = origins.find(origin_key(group, key));
  return found == origins.end() ? nullptr : &found->second;
}

std::string_view update_policy_key(UpdatePolicy policy) {
  switch (policy) {
    case UpdatePolicy::kNotify:
      return "notify";
    case UpdatePolicy::kManaged:
      return "managed";
    case UpdatePolicy::kSelf:
      break;
  }
  return "self";
}

std::vector<std::string> ProblemMemory::fresh(const std::vector<Problem>& problems) {
  std::set<std::pair<std::string, std::string>> now;
  std::vector<std::string> unsaid;
  const std::lock_guard lock(mutex_);
  for (const Problem& p : problems) {
    auto entry = std::make_pair(p.version, p.text);
    if (now.insert(entry).second && !said_.contains(entry)) unsaid.push_back(p.text);
  }
  said_ = std::move(now);
  return unsaid;
}

ProblemMemory& problem_memory() {
  static ProblemMemory memory;
  return memory;
}

std::vector<SettingName> known_settings() {
  std::vector<SettingName> names;
  for (const Setting& s : kSettings) names.push_back({s.group, s.key});
  return names;
}

std::pair<std::string, std::string> split_gateway(std::string_view gateway) {
  const auto colon = gateway.rfind(':');
  if (colon == std::string_view::npos) return {std::string(gateway), "443"};
  return {std::string(gateway.substr(0, colon)), std::string(gateway.substr(colon + 1))};
}

}  // namespace corvex::config
