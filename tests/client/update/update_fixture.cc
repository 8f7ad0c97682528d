/*
 * Builds, signs, serves and installs throwaway Debian packages so that tests can run the updater
 * from manifest to installer without touching the machine's own package database. The constructor
 * lays out the directories and writes the installer script. A test then calls publish(), may
 * replace single responses or the script, passes settings() to run_update(), and reads back what
 * the run left on disk. The script and the test process share no memory: they meet in files under
 * dir_, and both installation routes write to the one private dpkg database that the updater
 * queries.
 */
#include "tests/client/update/update_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace corvex::test {

namespace {

// The real dpkg on a private database and root. Dependencies are not
// there, and maintainer scripts would act on this machine: the stand-in
// installer only unpacks (the release package's scripts are left out).
std::vector<std::string> dpkg_args(const std::filesystem::path& db,
                                   const std::filesystem::path& root) {
  return {"dpkg",
          "--admindir=" + db.string(),
          "--instdir=" + root.string(),
          "--force-script-chrootless",
          "--force-not-root",
          "--force-depends"};
}

}  // namespace

UpdateFixture::UpdateFixture() {
  std::filesystem::create_directories(dir_ / "bin");
  std::filesystem::create_directories(downloads_);
  for (const char* sub : {"info", "updates"}) std::filesystem::create_directories(dpkg_db_ / sub);
  std::filesystem::create_directories(dpkg_root_);
  // An empty status file is a database with no package installed.
  write_file(dpkg_db_ / "status", "");
  // Needs dir_/bin, created above, since it writes the script there.
  set_installer_exit(0);
  // Before anything runs on another thread of this process.
  saved_path_ = ::getenv("PATH");
  ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
}

// Restores PATH so that fixtures in the same process do not stack their bin directories on it.
UpdateFixture::~UpdateFixture() { ::setenv("PATH", saved_path_.c_str(), 1); }

UpdaterSettings UpdateFixture::settings() const {
  UpdaterSettings settings = UpdaterSettings::defaults();
  settings.download_base = base();
  settings.public_key = release_key_.public_key();
  settings.download_parent = downloads_;
  // The stand-in pkexec by its path, as the tray names the real one.
  settings.installer = {(dir_ / "bin/pkexec").string(), kInstallProgram};
  settings.installed_query = {"dpkg-query", "--admindir=" + dpkg_db_.string(), "--show",
                              "--showformat=${db:Status-Status} ${Version}", "corvex"};
  return settings;
}

std::string UpdateFixture::release_comment(const std::string& version, const std::string& file) {
  return "corvex " + version + " " + file;
}

void UpdateFixture::install(const std::string& version) {
  build_package(version);
  auto argv = dpkg_args(dpkg_db_, dpkg_root_);
  argv.insert(argv.end(), {"-i", (dir_ / ("corvex_" + version + "_amd64.deb")).string()});
  if (!run_quietly(argv)) throw std::runtime_error("dpkg -i failed");
}

std::string UpdateFixture::installed_version() const {
  // Asks through the updater's own query, so tests see the version that the updater compares with.
  const auto version = Updater(settings()).installed_version();
  return version.value_or("");
}

std::string UpdateFixture::build_package(const std::string& version, const std::string& package) {
  const auto tree = dir_ / ("tree-" + package + "-" + version);
  std::filesystem::create_directories(tree / "DEBIAN");
  std::filesystem::create_directories(tree / "usr/share/doc/corvex");
  write_file(tree / "DEBIAN/control",
             "Package: " + package + "\nVersion: " + version +
                 "\nArchitecture: amd64\nMaintainer: Corvex <corvex@corvex.example>\n"
                 "Description: update test package\n");
  write_file(tree / "usr/share/doc/corvex/README", "corvex " + version + "\n");
  // The file name leaves out `package`, unlike the tree's. build_package("0.1.2", "corvex-evil")
  // therefore overwrites the corvex 0.1.2 file that publish() built, and a test can sign and serve
  // it under the release's name.
  const auto deb = dir_ / ("corvex_" + version + "_amd64.deb");
  if (!run_quietly({"dpkg-deb", "--root-owner-group", "--build", tree, deb})) {
    throw std::runtime_error("dpkg-deb --build failed");
  }
  return read_file(deb);
}

std::string UpdateFixture::publish(const std::string& version) {
  const std::string bytes = build_package(version);
  const auto deb = dir_ / ("corvex_" + version + "_amd64.deb");
  const std::string name = "/corvex/corvex_" + version + "_amd64.deb";
  server_.serve(name, {200, bytes, {}});
  server_.serve(
      name + ".minisig",
      {200, release_key_.sign(deb, {"-t", release_comment(version, deb.filename().string())}), {}});
  // The manifest names no package URL, so the updater works it out from download_base and the
  // version: 0.1.2 gives /corvex/corvex_0.1.2_amd64.deb, the path served above.
  serve_manifest(R"({"version": ")" + version + R"("})");
  return bytes;
}

void UpdateFixture::serve_manifest(const std::string& json) {
  server_.serve("/corvex/latest.json", {200, json, {}});
}

// Rewrites the whole script with the status fixed in its text, so a later call replaces the
// earlier choice. The arguments are recorded first, which makes installer_ran() true even when a
// later step fails. Exit 100 means dpkg-deb could not read the package, 101 that unpacking failed.
// The package, signature and directory mode are saved during the run because the updater deletes
// its download directory afterwards.
void UpdateFixture::set_installer_exit(int status) {
  const auto script = dir_ / "bin/pkexec";
  std::string install_command;
  for (const auto& arg : dpkg_args(dpkg_db_, dpkg_root_)) install_command += "'" + arg + "' ";
  install_command += "--unpack";
  write_file(
      script,
      "#!/bin/sh\n"
      "# Stand-in for pkexec: no polkit here, and the tests run as root anyway.\n"
      "printf '%s\\n' \"$@\" > '" +
          (dir_ / "installer-args").string() +
          "'\n"
          "last=$2  # after the program: the package, then its signature\n"
          "dpkg-deb --info \"$last\" > '" +
          (dir_ / "installer-info").string() +
          "' || exit 100\n"
          "cp \"$last\" '" +
          (dir_ / "installed.deb").string() +
          "'\n"
          "cp \"$3\" '" +
          (dir_ / "installed.minisig").string() +
          "'\n"
          "stat -c %a \"$(dirname \"$last\")\" > '" +
          (dir_ / "installer-dir-mode").string() + "'\n" +
          (status == 0 ? install_command + " \"$last\" >/dev/null || exit 101\n" : std::string()) +
          "exit " + std::to_string(status) + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

std::vector<std::string> UpdateFixture::installer_args() const {
  // The script prints one argument per line, so an argument containing a newline would come back
  // as two.
  std::istringstream in(read_file(dir_ / "installer-args"));
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

std::vector<std::string> UpdateFixture::run_update(const UpdaterSettings& settings) {
  std::vector<std::string> labels;
  testing::internal::CaptureStderr();
  Updater(settings).run_update([&labels](std::string text) { labels.push_back(std::move(text)); });
  // Ends the capture and replaces log_, which holds the last run only.
  log_ = testing::internal::GetCapturedStderr();
  return labels;
}

std::vector<std::string> UpdateFixture::download_dir_entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(downloads_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvex::test
