#include "client/update/updater.h"

#include <sys/wait.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "client/common/companion.h"
#include "client/common/detached.h"
#include "client/common/environment.h"
#include "client/common/guarded.h"
#include "client/common/http.h"
#include "client/common/log.h"
#include "client/shell/notifier.h"
#include "client/shell/tray.h"
#include "client/update/check_program.h"
#include "client/update/download_file.h"
#include "client/update/installer.h"
#include "client/update/package_check.h"
#include "client/update/version.h"
#include "config/organisation_config.h"
#include "update_defaults.h"

namespace corvex {
namespace {

// A GET whose answer must not be an HTTP error. Redirects are followed (a
// package server often hands out a mirror's URL), from https only to https.
Result<std::string> fetch(const UpdaterSettings& settings, const std::string& url,
                          std::size_t max_body = http::kDefaultMaxBody) {
  http::Request request;
  request.url = url;
  request.timeout = settings.timeout;
  request.follow_https_redirects = true;
  request.trusted_roots_pem = settings.trusted_roots_pem;
  request.max_body = max_body;
  auto response = http::send(request);
  if (!response) return Error{response.error()};
  if (response->status >= 400 && response->status <= 599) {
    return Error{"HTTP " + http::status_text(response->status) + " (" + url + ")"};
  }
  return std::move(response->body);
}

// The last segment of the URL's path: the file the manifest offers.
std::string file_name_of(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return std::string(url.substr(url.rfind('/') + 1));
}

// The steps after the check; the error is the failure text for the log.
// `allowed` is asked once more right before the installer starts: a policy
// that turned updates off during the download still holds.
Status install_release(const UpdaterSettings& settings, const UpdateInfo& info,
                       const std::function<bool()>& allowed) {
  const auto package = fetch(settings, info.package_url, Updater::kMaxPackageBytes);
  if (!package) return Error{package.error()};
  const auto signature_text = fetch(settings, info.package_url + ".minisig");
  if (!signature_text) return Error{signature_text.error()};

  const auto trusted_comment =
      verify_signed_package(settings.public_key, *signature_text, *package);
  if (!trusted_comment) return Error{trusted_comment.error()};
  // The signature holds for these bytes; its trusted comment (covered by the
  // global signature) says which release they are. An older, validly signed
  // package offered as the new version is refused here.
  const std::string signed_for = "corvex " + info.version + " " + file_name_of(info.package_url);
  if (*trusted_comment != signed_for) {
    return Error{"签名所属的版本与所提供的不符(签名为 " + *trusted_comment + ",应为 " + signed_for +
                 "),拒绝安装"};
  }

  // The verified bytes go straight from memory into files nobody else can
  // reach. The root program that installs them copies both into a place of
  // root's own and checks them again there, so that whatever this user's
  // other processes do to these files meanwhile, root installs only what
  // root verified.
  const auto parent = settings.download_parent.value_or(download_parent_directory());
  auto download = DownloadFile::create(parent, Updater::kDownloadName, *package);
  if (!download) return Error{download.error()};
  const auto signature_file = download->add(Updater::kSignatureName, *signature_text);
  if (!signature_file) return Error{signature_file.error()};
  if (auto fields = check_package_fields(download->path(), info.version); !fields) return fields;
  if (!allowed()) return Error{Updater::kManagedText};

  std::vector<std::string> argv = settings.installer;
  argv.push_back(download->path().string());
  argv.push_back(*signature_file);
  const auto status = run_to_completion(argv);
  if (!status) return Error{"安装启动失败: " + status.error()};
  // Removes the file and its directory now, whatever apt made of it.
  { const DownloadFile done = std::move(*download); }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return Error{"安装失败(apt 退出非 0)"};
  return ok_status();
}

UpdateLabel tray_label(const ShellHandle& shell) {
  return [shell](std::string text) { TrayController::set_update_label(shell, std::move(text)); };
}

}  // namespace

UpdaterSettings UpdaterSettings::defaults() {
  UpdaterSettings settings;
  settings.public_key = build::kReleasePublicKey;
  settings.program_version = CORVEX_VERSION;
  settings.installer = {kPkexec, companion_program("corvex-install-update").string()};
  return settings;
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

std::string Updater::manifest_url(std::string_view base) {
  return std::string(base) + "/latest.json";
}

std::string Updater::default_package_url(std::string_view base, std::string_view version) {
  return std::string(base) + "/corvex_" + std::string(version) + "_amd64.deb";
}

std::string Updater::download_base_from_env() {
  return read_environment("OLV_DL").value_or(build::kDownloadBase);
}

UpdateCheckResult Updater::check_latest() const {
  const std::string base = settings_.download_base.value_or(download_base_from_env());
  const auto body = fetch(settings_, manifest_url(base));
  if (!body) return CheckFailed{body.error()};
  const auto manifest = http::decode_json(*body);
  if (!manifest) return CheckFailed{manifest.error()};

  const auto version = manifest->find("version");
  if (!manifest->is_object() || version == manifest->end() || !version->is_string()) {
    return CheckFailed{"latest.json 无 version"};
  }
  UpdateInfo info{version->get<std::string>(), {}};
  std::string current = settings_.program_version;
  if (const auto installed = installed_version();
      installed && is_newer_version(*installed, current)) {
    current = *installed;
  }
  if (!is_newer_version(info.version, current)) return UpToDate{current};

  static const nlohmann::json::json_pointer kDebUrl("/deb/url");
  const auto url = manifest->contains(kDebUrl) ? &manifest->at(kDebUrl) : nullptr;
  info.package_url = url != nullptr && url->is_string() ? url->get<std::string>()
                                                        : default_package_url(base, info.version);
  return UpdateAvailable{std::move(info)};
}

std::optional<std::string> Updater::installed_version() const {
  // Unknown (no dpkg, no such package): only the running version counts.
  return installed_corvex_version(settings_.installed_query);
}

config::UpdatePolicy Updater::policy() const {
  if (settings_.update_policy) return settings_.update_policy();
  // Its problems are the set-up step's and each connect's to log.
  return config::read_organisation_config().policy.update_policy();
}

std::string Updater::notify_text(std::string_view version) {
  return "Corvex " + std::string(version) + " 已发布,将由 IT 或系统更新安装";
}

void Updater::run_update(const UpdateLabel& label) const {
  const config::UpdatePolicy first = policy();
  if (first == config::UpdatePolicy::kManaged) {
    log_error(std::string("更新失败: ") + kManagedText);
    return;
  }
  label("检查更新中…");
  const auto result = check_latest();
  if (const auto* up_to_date = std::get_if<UpToDate>(&result)) {
    label("已是最新 v" + up_to_date->version);
    return;
  }
  const auto* available = std::get_if<UpdateAvailable>(&result);
  // Under notify the release is IT's to install: this run only tells.
  if (available != nullptr && first == config::UpdatePolicy::kNotify) {
    label(notify_text(available->info.version));
    return;
  }
  const Status done =
      available != nullptr
          ? install_release(settings_, available->info,
                            [this] { return policy() == config::UpdatePolicy::kSelf; })
          : Status(Error{std::get<CheckFailed>(result).message});
  if (!done) {
    log_error("更新失败: " + done.error());
    label("检查更新…(失败)");
    return;
  }
  label("已更新到 v" + available->info.version + ",重启生效");
}

void Updater::check_automatically(const UpdateLabel& label, const UpdateNotice& notice) const {
  const config::UpdatePolicy now = policy();
  if (now == config::UpdatePolicy::kManaged) return;
  auto result = settings_.automatic_check ? settings_.automatic_check() : check_latest();
  if (auto* available = std::get_if<UpdateAvailable>(&result)) {
    const std::string& version = available->info.version;
    if (now == config::UpdatePolicy::kSelf) {
      label("🔴 升级到 v" + version);
      return;
    }
    label(notify_text(version));
    {
      const std::lock_guard lock(announced_mutex_);
      if (announced_ == version) return;
      announced_ = version;
    }
    if (notice) notice(version);
  } else if (auto* failed = std::get_if<CheckFailed>(&result)) {
    log_error("自动检查更新失败: " + failed->message);
  }
}

void Updater::run_periodic(const UpdateLabel& label,
                           const std::function<bool(std::chrono::seconds)>& wait,
                           const UpdateNotice& notice) const {
  do {
    // One failed round (out of memory, say) must not end the checks for good.
    guarded("自动检查更新失败", [&] { check_automatically(label, notice); });
  } while (wait(kCheckInterval));
}

void Updater::run_update(const ShellHandle& shell) { Updater().run_update(tray_label(shell)); }

void Updater::start_periodic_check(const ShellHandle& shell) {
  start_detached(
      [shell] {
        UpdaterSettings settings = UpdaterSettings::defaults();
        settings.automatic_check = [program = companion_program("corvex-update-check")] {
          return check_in_program(program);
        };
        Updater(std::move(settings))
            .run_periodic(
                tray_label(shell),
                [](std::chrono::seconds interval) {
                  std::this_thread::sleep_for(interval);
                  return true;
                },
                [shell](const std::string& version) {
                  TrayController::note_update_available(shell, version);
                  Notifier::update_published(notify_text(version));
                });
      },
      "自动检查更新失败: ");
}

}  // namespace corvex
