/*
 * Makes a substitute program the default http and https handler for this process and its children,
 * then reads back what that program leaves in a folder. The constructor writes a desktop entry and
 * a mimeapps.list and redirects XDG_DATA_HOME, which the destructor puts back. The queries cache
 * nothing: each reads the folder afresh, so waiting means testing its files again.
 */
#include "tests/support/standin_browser.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/desktop_session.h"

namespace corvex::test {
namespace {

constexpr char kDesktopFile[] = "corvex-test-browser.desktop";

// A file that cannot be opened gives empty text, so urls() and errors() are empty until something
// has been written.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

StandinBrowser::StandinBrowser(const std::filesystem::path& root, Mode mode)
    : dir_(root / "browser") {
  const char* config = ::getenv("XDG_CONFIG_HOME");
  if (config == nullptr) throw std::runtime_error("StandinBrowser needs a private XDG_CONFIG_HOME");
  const auto data = root / "browser-data";
  std::filesystem::create_directories(dir_);
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  // With root /tmp/t and kRecord, the arguments become "/tmp/t/browser record %u". The temporary
  // stream closes the file when the statement ends.
  std::ofstream(data / "applications" / kDesktopFile)
      << "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Stand-in browser\n"
         "Exec=" CORVEX_STANDIN_BROWSER " "
      << dir_.string() << (mode == Mode::kSignIn ? " sign-in" : " record")
      << " %u\n"
         "MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n"
         "NoDisplay=true\n";
  std::ofstream(std::filesystem::path(config) / "mimeapps.list")
      << "[Default Applications]\n"
         "x-scheme-handler/http="
      << kDesktopFile << "\n"
      << "x-scheme-handler/https=" << kDesktopFile << "\n";
  // The old value is copied before setenv can invalidate the pointer; an unset variable leaves no
  // value, so the destructor unsets it again.
  if (const char* old = ::getenv("XDG_DATA_HOME")) saved_data_home_ = old;
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
}

StandinBrowser::~StandinBrowser() {
  if (saved_data_home_) {
    ::setenv("XDG_DATA_HOME", saved_data_home_->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

std::vector<std::string> StandinBrowser::urls() const {
  std::vector<std::string> urls;
  std::istringstream lines(read_all(dir_ / "urls"));
  for (std::string line; std::getline(lines, line);) urls.push_back(line);
  return urls;
}

std::string StandinBrowser::wait_for_url(std::chrono::milliseconds limit) const {
  wait_until([this] { return !urls().empty(); }, "the browser to be started", limit);
  return urls().front();
}

std::string StandinBrowser::wait_for_page(std::chrono::milliseconds limit) const {
  // An error also ends the wait, so a failed sign-in need not use up the limit.
  wait_until([this] { return std::filesystem::exists(dir_ / "page") || !errors().empty(); },
             "the browser's sign-in to end", limit);
  if (!errors().empty()) throw std::runtime_error("the stand-in browser failed: " + errors());
  return read_all(dir_ / "page");
}

std::string StandinBrowser::errors() const { return read_all(dir_ / "errors"); }

}  // namespace corvex::test
