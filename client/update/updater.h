// The updater: finds out whether the download server has a newer release,
// and on the user's request downloads it, checks its minisign signature
// against the key built into the program and has it installed by the root
// program corvex-install-update through `pkexec`, which checks it again.
//
// Everything here blocks and runs on the caller's thread (never the UI
// thread). The updater reaches the tray only through a label callback, so it
// needs no display; the two entry points that take a ShellHandle turn it
// into that callback. An Updater holds only settings and may be used by any
// number of threads at once: two update runs share nothing but the label.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/shell/shell.h"
#include "client/update/update_check_result.h"
#include "config/organisation_config.h"

namespace corvex {

// Sets the text of the tray's update item; may be called from any thread.
using UpdateLabel = std::function<void(std::string text)>;
// Tells the user that a newer release is out, for IT to install (the
// notify policy); may be called from any thread.
using UpdateNotice = std::function<void(const std::string& version)>;

struct UpdaterSettings {
  // Unset: OLV_DL when it is set, valid UTF-8 and not empty, else the
  // built-in base; looked up again at every check.
  std::optional<std::string> download_base;
  // minisign public key (56 base64 characters) packages must be signed with.
  std::string public_key;
  std::string program_version;
  // Unset: TMPDIR when it is set and not empty, else /tmp; looked up at every update.
  std::optional<std::filesystem::path> download_parent;
  // The installer; the full paths of the package and of its signature are
  // added as the last two arguments. By default /usr/bin/pkexec with the
  // companion program corvex-install-update.
  std::vector<std::string> installer;
  // Asks the package database for the installed corvex: prints its state
  // and version ("installed 0.1.2"), or fails when it knows none. A release
  // is offered only when it is newer than this version as well as the
  // running one, so that a package installed under the running program (a
  // finished update) is not offered again.
  std::vector<std::string> installed_query = {
      "/usr/bin/dpkg-query", "--show", "--showformat=${db:Status-Status} ${Version}", "corvex"};
  // For each request as a whole.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // PEM roots to trust instead of the built-in ones (tests with a local TLS server).
  std::string trusted_roots_pem;
  // How the automatic check finds out; unset: check_latest() in this process.
  std::function<UpdateCheckResult()> automatic_check;
  // The organisation's updates policy; unset: its /etc/corvex, read at
  // every check and again before the install, so that a changed policy
  // holds whoever asks (the menu, the status window, the periodic check).
  std::function<config::UpdatePolicy()> update_policy;

  // The built-in key and the program's own version.
  static UpdaterSettings defaults();
};

class Updater {
 public:
  static constexpr std::chrono::seconds kCheckInterval{21600};
  static constexpr char kDownloadName[] = "corvex-update.deb";
  static constexpr char kSignatureName[] = "corvex-update.deb.minisig";
  // The largest package body taken in. A release of both programs is a few
  // megabytes; this only keeps a server from filling the memory.
  static constexpr std::size_t kMaxPackageBytes = std::size_t{128} << 20;

  explicit Updater(UpdaterSettings settings = UpdaterSettings::defaults());

  // Fetches "{base}/latest.json" and compares its version with the
  // program's and the installed package's.
  UpdateCheckResult check_latest() const;

  // The installed corvex package's version, if the package database knows one.
  std::optional<std::string> installed_version() const;

  // The whole update: check, download, verify (the signature by the built-in
  // key, its trusted comment "corvex <version> <file>" naming what the
  // manifest offered, and the package's own name and version), install.
  // Progress and outcome go to `label`; a failure also goes to standard error
  // as "[corvex] 更新失败: …". Whatever happens, no downloaded file is left behind.
  // Under the notify policy only the check runs, and a newer release
  // gives the label notify_text(version); under managed nothing is asked
  // of the server and the label stays as it is.
  void run_update(const UpdateLabel& label) const;

  // One automatic check: a newer release marks the item "🔴 升级到 v…"
  // (under notify: notify_text, and `notice` the first time this updater
  // finds that version), a failure is only logged, and an up-to-date answer
  // changes nothing. None under managed.
  void check_automatically(const UpdateLabel& label, const UpdateNotice& notice = {}) const;

  // Automatic checks for ever: one at once, then one after every
  // `wait(kCheckInterval)`; ends when `wait` returns false.
  void run_periodic(const UpdateLabel& label, const std::function<bool(std::chrono::seconds)>& wait,
                    const UpdateNotice& notice = {}) const;

  // The tray's entry points. run_update blocks (the menu handler calls it
  // on a thread of its own); start_periodic_check starts a detached thread
  // that checks for the life of the process and returns at once, each check
  // made by the companion program corvex-update-check (check_program.h).
  static void run_update(const ShellHandle& shell);
  static void start_periodic_check(const ShellHandle& shell);

  // "{base}/latest.json" and "{base}/corvex_{version}_amd64.deb", the base
  // used as given (a trailing "/" gives two slashes).
  static std::string manifest_url(std::string_view base);
  static std::string default_package_url(std::string_view base, std::string_view version);
  // OLV_DL when it is set, valid UTF-8 and not empty, else the built-in base.
  static std::string download_base_from_env();

  static constexpr char kManagedText[] = "更新由组织管理,不检查、不下载也不安装";
  // The label and the notice text of a newer release under notify.
  static std::string notify_text(std::string_view version);

 private:
  config::UpdatePolicy policy() const;

  UpdaterSettings settings_;
  // The version the notice last told of: each is told once.
  mutable std::mutex announced_mutex_;
  mutable std::string announced_;
};

}  // namespace corvex
