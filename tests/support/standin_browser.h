// The user's default web browser, stood in for: the program of
// tests/support/standin/browser.cc, registered the way a desktop registers
// a browser, so that GIO's real look-up of the default handler finds it.
//
// The fixture points XDG_DATA_HOME of this process (and so of the programs
// it starts from then on) at a folder of its own holding the browser's
// desktop file, and writes a mimeapps.list into XDG_CONFIG_HOME (which
// PrivateDesktopDirs has made private) that makes it the default handler
// of http and https. GLib reads both variables once per process: the
// fixture comes before anything in the process asks GIO for an application.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvex::test {

class StandinBrowser {
 public:
  enum class Mode {
    kSignIn,  // signs in at the test identity provider as the demo user and follows the redirect
    kRecord,  // only notes the URL it was started with
  };

  // `root`: a private folder for its files.
  StandinBrowser(const std::filesystem::path& root, Mode mode);
  // Restores XDG_DATA_HOME.
  ~StandinBrowser();
  StandinBrowser(const StandinBrowser&) = delete;
  StandinBrowser& operator=(const StandinBrowser&) = delete;

  // Every URL it was started with, in order.
  std::vector<std::string> urls() const;
  // Waits until it has been started (throws after `limit`); the first URL.
  std::string wait_for_url(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // What the redirect URI answered it with (Mode::kSignIn), once it has.
  std::string wait_for_page(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // What went wrong in it, if anything.
  std::string errors() const;

 private:
  std::filesystem::path dir_;
  // XDG_DATA_HOME as it was. Kept here rather than in a ScopedEnv, so that
  // fixtures with an environment helper of their own can include this.
  std::optional<std::string> saved_data_home_;
};

}  // namespace corvex::test
