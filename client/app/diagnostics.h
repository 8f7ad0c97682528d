// The diagnostics a user hands to an IT desk: one text file with the
// versions, the settings and endpoints, the helper's and the system's view of
// the network and the session, and the latest log lines of this run. No
// token, ticket, password or authorization code goes into it: the log lines
// and every program's output pass through `scrub_secrets` first.
//
// Belongs to the application: it asks the helper, the settings and the
// shell.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/shell/shell.h"

namespace corvex {

class Diagnostics {
 public:
  // What only the UI thread knows, taken there before the report is put
  // together on a worker.
  struct Snapshot {
    std::string status_text;  // as `corvex --status` prints it
    std::string state_json;   // as `corvex --status --json` prints it
    std::string toolkit;      // the GTK version, empty without one
    std::string beacon;       // the company network's beacon: its last answer and when
    // Whether a tray shows the icon; nothing before the tray was asked.
    std::optional<bool> tray_shown;
    // The running tunnel's interface, as its program named it; empty
    // without one.
    std::string tunnel_interface;
  };

  // Takes the snapshot on the UI thread; then writes the report to `file`
  // on a worker and hands the outcome to `done` on the UI thread. The file
  // is the user's alone (0600); a link or someone else's file in its place
  // is refused (write_private_file).
  static void export_to(const ShellHandle& shell, std::filesystem::path file,
                        std::function<void(Status)> done);

  // The whole report; blocking (it runs programs and asks the helper).
  static std::string collect(const Snapshot& snapshot);

  // `resolvectl status` of the tunnel's link, where systemd-resolved runs
  // (its name on the system bus); otherwise a line saying why not. Only a
  // plain interface name is handed on: the name comes from the tunnel
  // program's output.
  static std::string tunnel_link_dns(const std::string& interface_name);

  // `text` with the values of secrets replaced by "[已隐去]": the value of
  // every key whose name holds token, ticket, secret, passw, credential,
  // cookie, authorization, verifier or code, in any case (a JSON string,
  // array or object; a form or key=value value; a cookie or authorization
  // header's whole value after its scheme); in free text, a value-like word
  // right after such a word ("ticket T-77ab19"); the user information of
  // URLs, bearer credentials and JSON web tokens.
  static std::string scrub_secrets(std::string_view text);
};

}  // namespace corvex
