#include "config/organisation_config.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "config/glib_handles.h"
#include "protocol/tunnel_conf.h"

namespace corvex::config {
namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What a value read from a file must be, and where a usable one goes.
class FileReader {
 public:
  FileReader(OrganisationConfig& out, const fs::path& file, GKeyFile* keys)
      : out_(out), file_(file.string()), keys_(keys) {}

  void read_all() {
    gsize group_count = 0;
    const StringVectorPtr groups(g_key_file_get_groups(keys_, &group_count));
    for (gsize g = 0; g < group_count; ++g) {
      const std::string_view group = groups.get()[g];
      if (group == "endpoints") {
        read_group(group, &FileReader::endpoint_key);
      } else if (group == "policy") {
        read_group(group, &FileReader::policy_key);
      } else {
        problem("[" + std::string(group) + "] 不是已知的组,整组已忽略");
      }
    }
  }

 private:
  using KeyHandler = bool (FileReader::*)(std::string_view group, std::string_view key);

  void read_group(std::string_view group, KeyHandler handle) {
    gsize key_count = 0;
    const StringVectorPtr keys(
        g_key_file_get_keys(keys_, std::string(group).c_str(), &key_count, nullptr));
    if (!keys) return;
    for (gsize k = 0; k < key_count; ++k) {
      const std::string_view key = keys.get()[k];
      if (!(this->*handle)(group, key)) problem(group, key, "不是已知的设置,已忽略");
    }
  }

  bool endpoint_key(std::string_view group, std::string_view key) {
    Endpoints& e = out_.endpoints;
    if (key == "issuer") return text(group, key, e.issuer);
    if (key == "client-id") return text(group, key, e.client_id);
    if (key == "scope") return text(group, key, e.scope);
    if (key == "bridge") return text(group, key, e.bridge);
    if (key == "gateway") return text(group, key, e.gateway);
    if (key == "trusted-cert") return digests(group, key, e.trusted_certs);
    return false;
  }

  bool policy_key(std::string_view group, std::string_view key) {
    Policy& p = out_.policy;
    if (key == "automatic") return boolean(group, key, p.automatic);
    if (key == "automatic-locked") return lock(group, key, p.automatic_locked);
    if (key == "autostart") return boolean(group, key, p.autostart);
    if (key == "autostart-locked") return lock(group, key, p.autostart_locked);
    if (key == "sign-in") return sign_in(group, key, p.sign_in);
    if (key == "updates") return update_policy(group, key, p.updates);
    return false;
  }

  // The value as text (GKeyFile's escapes undone), or nothing with the
  // problem said.
  std::optional<std::string> value(std::string_view group, std::string_view key) {
    ErrorSlot error;
    const StringPtr raw(g_key_file_get_string(keys_, std::string(group).c_str(),
                                              std::string(key).c_str(), error.out()));
    if (!raw) {
      const ErrorPtr e = error.take();
      problem(group, key, std::string("无法读取: ") + (e ? e->message : "?"));
      return std::nullopt;
    }
    // GKeyFile drops the spaces before a value; one after it is as surely a
    // slip in a host name or a digest.
    return std::string(trim(raw.get()));
  }

  bool text(std::string_view group, std::string_view key, std::optional<std::string>& field) {
    auto v = value(group, key);
    if (!v) return true;
    if (v->empty()) {
      problem(group, key, "为空");
    } else if (std::any_of(v->begin(), v->end(), [](char c) {
                 return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
               })) {
      problem(group, key, "含有控制字符");
    } else {
      field = std::move(*v);
    }
    return true;
  }

  bool digests(std::string_view group, std::string_view key,
               std::optional<std::vector<std::string>>& field) {
    auto v = value(group, key);
    if (!v) return true;
    std::vector<std::string_view> items;
    for (std::string_view rest = *v;;) {
      const auto end = rest.find(';');
      items.push_back(trim(rest.substr(0, end)));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    // A list may end in ";", as GKeyFile itself writes lists.
    if (items.size() > 1 && items.back().empty()) items.pop_back();
    if (std::all_of(items.begin(), items.end(), protocol::is_sha256_digest)) {
      field = std::vector<std::string>(items.begin(), items.end());
    } else {
      problem(group, key, "不是 64 位十六进制摘要");
    }
    return true;
  }

  bool update_policy(std::string_view group, std::string_view key,
                     std::optional<UpdatePolicy>& field) {
    auto v = value(group, key);
    if (!v) return true;
    if (*v == "self" || *v == "true") {
      field = UpdatePolicy::kSelf;
    } else if (*v == "notify") {
      field = UpdatePolicy::kNotify;
    } else if (*v == "managed" || *v == "false") {
      field = UpdatePolicy::kManaged;
    } else {
      problem(group, key, "不是 self、notify 或 managed");
    }
    return true;
  }

  bool boolean(std::string_view group, std::string_view key, std::optional<bool>& field) {
    auto v = value(group, key);
    if (!v) return true;
    if (*v == "true") {
      field = true;
    } else if (*v == "false") {
      field = false;
    } else {
      problem(group, key, "不是 true 或 false");
    }
    return true;
  }

  bool lock(std::string_view group, std::string_view key, bool& field) {
    std::optional<bool> locked;
    boolean(group, key, locked);
    if (locked) field = *locked;
    return true;
  }

  bool sign_in(std::string_view group, std::string_view key, std::optional<SignIn>& field) {
    auto v = value(group, key);
    if (!v) return true;
    if (*v == "window") {
      field = SignIn::kWindow;
    } else if (*v == "browser") {
      field = SignIn::kBrowser;
    } else {
      problem(group, key, "不是 window 或 browser");
    }
    return true;
  }

  void problem(std::string_view group, std::string_view key, std::string_view why) {
    problem("[" + std::string(group) + "] " + std::string(key) + " " + std::string(why));
  }
  void problem(const std::string& what) {
    out_.problems.push_back("配置文件 " + file_ + ": " + what);
  }

  OrganisationConfig& out_;
  std::string file_;
  GKeyFile* keys_;
};

void read_file(OrganisationConfig& out, const fs::path& file) {
  const KeyFilePtr keys(g_key_file_new());
  // Kept so that a translated key ("gateway[de]"), which nothing here reads,
  // is listed and said rather than dropped unseen.
  ErrorSlot error;
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS,
                                 error.out())) {
    const ErrorPtr e = error.take();
    out.problems.push_back("配置文件 " + file.string() +
                           ": 无法读取,整个文件已忽略: " + (e ? e->message : "?"));
    return;
  }
  FileReader(out, file, keys.get()).read_all();
}

}  // namespace

std::vector<fs::path> config_files(const fs::path& dir, std::vector<std::string>& problems) {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path main = dir / kMainFile;
  // A main file that exists but cannot be read is said when it is read.
  if (fs::exists(main, ec) || ec) files.push_back(main);

  const fs::path drop_ins = dir / kDropInDir;
  std::vector<fs::path> found;
  ec.clear();
  fs::directory_iterator it(drop_ins, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      problems.push_back("配置文件夹 " + drop_ins.string() + ": 无法读取: " + ec.message());
    }
    return files;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      problems.push_back("配置文件夹 " + drop_ins.string() + ": 无法读取: " + ec.message());
      break;
    }
    const fs::path& path = it->path();
    std::error_code type_ec;
    // Editors' backups (*.conf~, *.conf.dpkg-old) and folders do not count.
    if (path.extension() == ".conf" && it->is_regular_file(type_ec)) found.push_back(path);
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  files.insert(files.end(), found.begin(), found.end());
  return files;
}

OrganisationConfig read_organisation_config(const fs::path& dir) {
  OrganisationConfig config;
  for (const auto& file : config_files(dir, config.problems)) read_file(config, file);
  return config;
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

std::pair<std::string, std::string> split_gateway(std::string_view gateway) {
  const auto colon = gateway.rfind(':');
  if (colon == std::string_view::npos) return {std::string(gateway), "443"};
  return {std::string(gateway.substr(0, colon)), std::string(gateway.substr(colon + 1))};
}

}  // namespace corvex::config
