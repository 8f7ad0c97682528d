#include "client/tunnel/direct_tunnel.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "client/common/command_process.h"
#include "client/common/detached.h"
#include "client/common/log.h"
#include "client/tunnel/conn.h"
#include "protocol/io.h"
#include "protocol/tunnel_conf.h"
#include "protocol/unique_fd.h"

namespace corvex {
namespace {

constexpr char kWriteFailed[] = "写配置失败: ";

// Removes the configuration file when the run is over, on every path after
// its creation (never before: what stood at the path then is not ours).
class RemoveAtEnd {
 public:
  explicit RemoveAtEnd(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveAtEnd() {
    std::error_code ignored;  // a file already gone, or not removable, changes nothing for the caller
    std::filesystem::remove(path_, ignored);
  }
  RemoveAtEnd(const RemoveAtEnd&) = delete;
  RemoveAtEnd& operator=(const RemoveAtEnd&) = delete;

 private:
  std::filesystem::path path_;
};

// pkexec hands the program a fresh, minimal environment, so the variables
// that leave openfortivpn only the certificate digest to trust are set by
// env(1) on the far side of pkexec. env execs the program in its own place:
// the tunnel's command line reads "openfortivpn -c <path> --realm radius"
// as before. A wrapper of our own would have to be installed root-owned
// for pkexec to be safe to point at; env is always there.
std::vector<std::string> tunnel_command(const std::filesystem::path& conf) {
  std::vector<std::string> argv = {"pkexec", "env"};
  for (const auto entry : protocol::kPinOnlyEnvironment) argv.emplace_back(entry);
  argv.insert(argv.end(), {"openfortivpn", "-c", conf.string(), "--realm", "radius"});
  return argv;
}

// Follows one output pipe of the tunnel program until it closes, fails or
// carries a line that is not UTF-8.
void watch_output(const ShellHandle& shell, const std::string& username, const UniqueFd& pipe) {
  LineReader reader(pipe.get(), 8192);
  std::string line;
  while (reader.read_line(line) == LineReader::Status::kLine && is_valid_utf8(line)) {
    strip_line_end(line);
    ConnectionManager::on_tunnel_line(shell, line, username);
  }
}

// A watcher that cannot start leaves the pipe closed: the program's next
// write to it ends the program, and the run ends with it.
void start_watcher(const ShellHandle& shell, const std::string& username, UniqueFd pipe) {
  start_detached([shell, username, pipe = std::move(pipe)] { watch_output(shell, username, pipe); },
                 "读取 openfortivpn 输出失败: ");
}

}  // namespace

std::filesystem::path DirectTunnel::conf_path() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path dir = runtime_dir && is_valid_utf8(runtime_dir) ? runtime_dir : "/tmp";
  return dir / ("corvex-" + std::to_string(::getpid()) + ".conf");
}

AttemptOutcome DirectTunnel::run(const ShellHandle& shell, const EndpointConfig& config,
                                 const VpnTicket& ticket) {
  const auto [host, port] = EndpointConfig::split_gateway(config.gateway);
  const std::filesystem::path path = conf_path();

  // O_EXCL with O_NOFOLLOW: anything already at the path, a planted link
  // included, makes this fail instead of writing the ticket through it.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    log_error(kWriteFailed + os_error_text(errno));
    return AttemptOutcome::Failed;
  }
  const RemoveAtEnd remove_file(path);

  const protocol::TunnelConf conf{
      .host = host,
      .port = port,
      .username = ticket.username,
      .password = ticket.ticket,
      .trusted_cert = config.trusted_cert,
  };
  if (const auto key = protocol::refused_key(conf)) {
    log_error(kWriteFailed + std::string(*key) + " 的值含控制字符");
    return AttemptOutcome::Failed;
  }
  if (const int err = protocol::write_tunnel_conf(file.get(), conf)) {
    log_error(kWriteFailed + os_error_text(err));
    return AttemptOutcome::Failed;
  }
  file.reset();

  auto process = CommandProcess::start(tunnel_command(path), CommandProcess::Output::Pipe);
  if (!process) {
    log_error("启动 openfortivpn 失败: " + process.error());
    return AttemptOutcome::Failed;
  }
  start_watcher(shell, ticket.username, process->take_stdout());
  start_watcher(shell, ticket.username, process->take_stderr());
  (void)process->wait();
  return AttemptOutcome::TunnelEnded;
}

void DirectTunnel::stop_all() {
  auto process = CommandProcess::start({"pkexec", "pkill", "-TERM", "-f", "openfortivpn -c"},
                                       CommandProcess::Output::Inherit);
  if (process) (void)process->wait();
}

}  // namespace corvex
