/*
 * Runs the demo's server side for end-to-end tests and steers it through files. A DemoStack starts
 * the identity provider first, gives its address to the node bridge, and then starts the helper
 * with a PATH that finds the simulator before the system's programs. export_client_env() then puts
 * the resulting addresses into this process's environment for a client to inherit. Holds are empty
 * flag files, created and removed in folders the child processes were told of at their start.
 * Results are read back from the simulator's events file, from /proc and from the helper's status
 * reply.
 */
#include "tests/support/e2e_stack.h"

#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace corvex::test {
namespace {

// The simulator talks plain HTTP to the demo gateway and checks no
// certificate; the client still hands a pin through to it.
constexpr char kDemoGatewayPin[] =
    "433de8c206d2e516c5e708f75605ba21cbd4bae0ba64cdcd9f66e05ca0543363";

void set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0)
    throw std::runtime_error(std::string("setenv ") + name);
}

// Presence alone carries the switch, so the file is empty. Removing a file that is not there is no
// error, so a release without a hold before it does nothing.
void set_flag_file(const std::filesystem::path& path, bool present) {
  if (present) {
    write_file(path, "");
  } else {
    std::filesystem::remove(path);
  }
}

// The parent process id from /proc/<pid>/stat (the field after the command
// name, which may itself hold spaces and parentheses).
pid_t parent_of(const std::string& pid) {
  // For "12 (a) b) S 7 ..." the last ')' leaves " S 7 ...", which gives the state S and the parent
  // 7. Searching for the first ')' would stop inside the name. The -1 for malformed text matches
  // no real process.
  const std::string stat = read_file("/proc/" + pid + "/stat");
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream rest(stat.substr(end + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

std::vector<std::string> bridge_command(const std::string& issuer_url,
                                        const std::string& latest_version,
                                        const std::filesystem::path& hold_dir) {
  if (!std::filesystem::exists(demo_dir() / "node_modules" / "jose")) {
    throw std::runtime_error("the demo's packages are missing: run npm ci in " +
                             demo_dir().string());
  }
  // Port 0 lets the system pick a free port, so stacks running side by side do not collide; the
  // bridge's "listening on " line tells which one it got.
  return {"node", "bridge.js",        "--issuer",     issuer_url,   "--port",
          "0",    "--latest-version", latest_version, "--hold-dir", hold_dir.string()};
}

}  // namespace

std::filesystem::path demo_dir() { return std::filesystem::path(CORVEX_SOURCE_DIR) / "demo"; }

std::filesystem::path gateway_simulator_dir() { return demo_dir() / "gateway-simulator"; }

DemoBridge::DemoBridge(const std::string& issuer_url, const std::string& latest_version,
                       const std::filesystem::path& hold_dir)
    : process_(bridge_command(issuer_url, latest_version, hold_dir), demo_dir()),
      url_(process_.wait_for_line("listening on ")) {}

std::string DemoBridge::gateway() const { return url_.substr(std::string("http://").size()); }

std::string SimulatorControl::env_entry() const {
  return "CORVEX_SIMULATOR_DIR=" + dir_.path().string();
}

void SimulatorControl::drop() const { write_file(dir_ / "drop", ""); }

void SimulatorControl::hold_exit(bool held) const { set_flag_file(dir_ / "hold-exit", held); }

std::vector<std::string> SimulatorControl::events() const {
  std::vector<std::string> lines;
  std::istringstream text(read_file(dir_ / "events"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// Members are built in the order of their declaration, which this relies on: the bridge needs the
// provider's address and the hold folder, the helper the simulator's folder. Destruction runs
// backwards, so the helper goes first.
DemoStack::DemoStack(const std::string& latest_version)
    : bridge_(provider_.issuer_url(), latest_version, holds_.path()),
      helper_(HelperEnv{
          .corvex_uid = std::to_string(::getuid()),
          // The simulator's folder first; node, which runs it, next.
          .path = gateway_simulator_dir().string() + ":" +
                  std::filesystem::path(find_program("node")).parent_path().string() + ":" +
                  kSystemPath,
          .extra = {simulator_.env_entry()},
      }) {}

void DemoStack::export_client_env() const {
  set_env("OLV_KEYCLOAK", provider_.issuer_url());
  set_env("OLV_BRIDGE", bridge_.url());
  set_env("OLV_VPN", bridge_.gateway());
  set_env("OLV_TRUSTED_CERT", kDemoGatewayPin);
  set_env("OLV_DL", bridge_.url() + "/corvex");
}

void DemoStack::hold_tickets(bool held) const { set_flag_file(holds_ / "hold-tickets", held); }

void DemoStack::hold_logins(bool held) const { set_flag_file(holds_ / "hold-logins", held); }

std::vector<pid_t> DemoStack::simulators() const {
  std::vector<pid_t> found;
  const std::string marker = (gateway_simulator_dir() / "openfortivpn").string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Direct children of this stack's helper count, so simulators of other tests on the machine
    // are left out.
    if (parent_of(pid) != helper_.pid()) continue;
    if (read_file(entry.path() / "cmdline").find(marker) != std::string::npos)
      found.push_back(std::stoi(pid));
  }
  return found;
}

bool DemoStack::helper_holds_tunnel() const {
  const std::string reply = exchange("{\"cmd\":\"status\"}\n");
  if (reply == "{\"running\":true}\n") return true;
  if (reply == "{\"running\":false}\n") return false;
  throw std::runtime_error("unexpected status reply from the helper: " + reply);
}

}  // namespace corvex::test
