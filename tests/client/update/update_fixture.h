// The updater's world for one test: a local download server, a throwaway
// release key made by minisign, a real Debian package built by dpkg-deb,
// a download directory, a private package database (the updater asks it
// which corvex is installed), and a stand-in `pkexec`, named in the
// settings, that records its arguments (the root install program, the
// package, its signature), checks the package with `dpkg-deb --info`, keeps a
// copy of it and exits with a chosen status, having unpacked the package
// with the real dpkg into the private database and a private root when
// that status is 0 (no maintainer script runs).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/update/updater.h"
#include "tests/client/update/minisign_tool.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_http_server.h"

namespace corvex::test {

class UpdateFixture : public testing::Test {
 public:  // table-driven cases reach the parts from outside
  // What the stand-in pkexec is told to run (it runs nothing).
  static constexpr char kInstallProgram[] = "/usr/libexec/corvex/corvex-install-update";

  UpdateFixture();
  ~UpdateFixture() override;

  // The download base on the local server, "http://127.0.0.1:<port>/corvex".
  std::string base() const { return server_.url() + "/corvex"; }
  // Settings that reach only this fixture's server, key and directory.
  UpdaterSettings settings() const;

  // Builds corvex_<version>_amd64.deb from a tiny tree and returns its bytes;
  // the package calls itself `package` (corvex unless told otherwise).
  std::string build_package(const std::string& version, const std::string& package = "corvex");
  // The trusted comment the release command signs with.
  static std::string release_comment(const std::string& version, const std::string& file);
  // Serves latest.json, the package at its default URL and its signature made
  // by the release key; returns the package bytes.
  std::string publish(const std::string& version);
  // Installs corvex_<version>_amd64.deb (built first) into the private
  // database with the real dpkg, as apt would have.
  void install(const std::string& version);
  // The installed corvex version the private database knows, or "".
  std::string installed_version() const;
  void serve_manifest(const std::string& json);

  // What the stand-in pkexec does when run: exit with `status`.
  void set_installer_exit(int status);
  bool installer_ran() const { return std::filesystem::exists(dir_ / "installer-args"); }
  std::vector<std::string> installer_args() const;

  // Runs one update and returns the labels it set, in order; its standard
  // error goes to `log_`.
  std::vector<std::string> run_update(const UpdaterSettings& settings);
  // Names in the download directory.
  std::vector<std::string> download_dir_entries() const;

  TempDir dir_;
  UpdateHttpServer server_;
  MinisignTool release_key_{dir_.path(), "release"};
  std::filesystem::path downloads_ = dir_ / "tmp";
  std::filesystem::path dpkg_db_ = dir_ / "dpkg";
  std::filesystem::path dpkg_root_ = dir_ / "root";
  std::string log_;

 private:
  std::string saved_path_;
};

}  // namespace corvex::test
