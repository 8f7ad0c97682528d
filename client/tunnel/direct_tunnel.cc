#include "client/tunnel/direct_tunnel.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/unique_fd.h"
#include "client/common/command_process.h"
#include "client/common/detached.h"
#include "client/common/environment.h"
#include "client/common/log.h"
#include "client/tunnel/ticket_client.h"
#include "protocol/messages.h"
#include "protocol/tunnel_conf.h"

namespace corvex {
namespace {

constexpr char kWriteFailed[] = "写配置失败: ";
// By absolute path, as pkexec itself (DirectTunnel::kPkexec).
constexpr char kEnv[] = "/usr/bin/env";
constexpr char kPkill[] = "/usr/bin/pkill";

// pkexec's own exit statuses: the authentication was dismissed (126), or
// failed or was not allowed (127). The command did not run.
bool refused_by_pkexec(const Result<int>& status) {
  return status && WIFEXITED(*status) &&
         (WEXITSTATUS(*status) == 126 || WEXITSTATUS(*status) == 127);
}

// Removes the configuration file when the run is over, on every path after
// its creation (never before: what stood at the path then is not ours).
class RemoveAtEnd {
 public:
  explicit RemoveAtEnd(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveAtEnd() {
    // A file already gone, or not removable, changes nothing for the caller.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  RemoveAtEnd(const RemoveAtEnd&) = delete;
  RemoveAtEnd& operator=(const RemoveAtEnd&) = delete;

 private:
  std::filesystem::path path_;
};

// Follows one output pipe of the tunnel program until it closes, fails or
// carries a line that is not UTF-8.
void watch_output(const DirectTunnel::LineFn& on_line, const UniqueFd& pipe) {
  LineReader reader(pipe.get(), 8192);
  std::string line;
  while (reader.read_text_line(line)) on_line(line);
}

// A watcher that cannot start leaves the pipe closed: the program's next
// write to it ends the program, and the run ends with it.
void start_watcher(const DirectTunnel::LineFn& on_line, UniqueFd pipe) {
  start_detached([on_line, pipe = std::move(pipe)] { watch_output(on_line, pipe); },
                 std::string("读取 ") + protocol::kTunnelProgram + " 输出失败: ");
}

}  // namespace

// Remembers the started tunnel for as long as `run` runs it.
class DirectTunnel::Remembered {
 public:
  Remembered(DirectTunnel& tunnel, const std::filesystem::path& conf) : tunnel_(tunnel) {
    const std::lock_guard lock(tunnel_.mutex_);
    tunnel_.started_ = conf;
  }
  ~Remembered() {
    const std::lock_guard lock(tunnel_.mutex_);
    tunnel_.started_.reset();
  }
  Remembered(const Remembered&) = delete;
  Remembered& operator=(const Remembered&) = delete;

 private:
  DirectTunnel& tunnel_;
};

DirectTunnel::DirectTunnel(std::filesystem::path pkexec) : pkexec_(pkexec.string()) {}

// pkexec hands the program a fresh, minimal environment, so the variables
// that leave openfortivpn only the certificate digest to trust are set by
// env(1) on the far side of pkexec. env execs the program in its own place:
// the tunnel's command line reads "openfortivpn -c <path> --realm radius"
// as before. A wrapper of our own would have to be installed root-owned
// for pkexec to be safe to point at; env is always there.
std::vector<std::string> DirectTunnel::tunnel_command(const std::filesystem::path& conf) const {
  std::vector<std::string> argv = {pkexec_, kEnv};
  for (const auto entry : protocol::kPinOnlyEnvironment) argv.emplace_back(entry);
  argv.insert(argv.end(),
              {protocol::kTunnelProgram, "-c", conf.string(), "--realm", protocol::kDefaultRealm});
  return argv;
}

std::filesystem::path DirectTunnel::conf_path() {
  const std::filesystem::path dir =
      read_environment("XDG_RUNTIME_DIR", EnvValue::kText).value_or("/tmp");
  return dir / ("corvex-" + std::to_string(::getpid()) + ".conf");
}

DirectTunnel::End DirectTunnel::run(const EndpointConfig& config, const VpnTicket& ticket,
                                    LineFn on_line) {
  const std::filesystem::path path = conf_path();

  // O_EXCL with O_NOFOLLOW: anything already at the path, a planted link
  // included, makes this fail instead of writing the ticket through it.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    log_error(kWriteFailed + os_error_text(errno));
    return End::kFailed;
  }
  const RemoveAtEnd remove_file(path);

  const protocol::TunnelCredentials conf = tunnel_credentials(config, ticket);
  if (const auto key = protocol::refused_key(conf)) {
    // A pin list refused without a control character in it is refused for its shape.
    const bool digest_shape =
        *key == "trusted-cert" &&
        std::none_of(conf.trusted_cert.begin(), conf.trusted_cert.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    log_error(kWriteFailed + std::string(*key) +
              (digest_shape ? " 不是以逗号分隔的 64 位十六进制摘要" : " 的值含控制字符"));
    return End::kFailed;
  }
  if (const int err = protocol::write_tunnel_conf(file.get(), conf)) {
    log_error(kWriteFailed + os_error_text(err));
    return End::kFailed;
  }
  file.reset();

  const Remembered started(*this, path);
  auto process = CommandProcess::start(tunnel_command(path), CommandProcess::Output::kPipe);
  if (!process) {
    log_error(std::string("启动 ") + protocol::kTunnelProgram + " 失败: " + process.error());
    return End::kFailed;
  }
  start_watcher(on_line, process->take_stdout());
  start_watcher(on_line, process->take_stderr());
  const auto status = process->wait();
  // A dismissed dialog is the user's answer: trying again at once would
  // only bring the next dialog.
  if (refused_by_pkexec(status)) {
    log_error("管理员授权未通过(pkexec 退出码 " + std::to_string(WEXITSTATUS(*status)) +
              "),隧道未启动");
    return End::kNotAuthorized;
  }
  return End::kTunnelEnded;
}

bool DirectTunnel::running() const {
  const std::lock_guard lock(mutex_);
  return started_.has_value();
}

std::string DirectTunnel::stop_pattern(const std::filesystem::path& conf) {
  // pkill reads the pattern as an extended regular expression.
  std::string literal;
  for (const char c : conf.string()) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) literal += '\\';
    literal += c;
  }
  // env starts the program by its name (argv[0] "openfortivpn"); a path in
  // front of it is allowed. The end anchor keeps a longer command line
  // (another file whose name starts the same) out, the start anchor one
  // that only holds this text further on (less, an editor, sh -c).
  return std::string("^([^ ]*/)?") + protocol::kTunnelProgram + " -c " + literal + " --realm " +
         protocol::kDefaultRealm + "$";
}

Status DirectTunnel::stop() const {
  std::optional<std::filesystem::path> conf;
  {
    const std::lock_guard lock(mutex_);
    conf = started_;
  }
  if (!conf) return ok_status();  // nothing of ours runs: no reason to ask for a password
  auto process = CommandProcess::start({pkexec_, kPkill, "-TERM", "-f", stop_pattern(*conf)},
                                       CommandProcess::Output::kInherit);
  if (!process) return Error{"启动 pkexec 失败: " + process.error()};
  const auto status = process->wait();
  // pkill's own statuses (1: the tunnel had gone already) are no failure.
  if (refused_by_pkexec(status)) {
    return Error{"管理员授权未通过(pkexec 退出码 " + std::to_string(WEXITSTATUS(*status)) + ")"};
  }
  return ok_status();
}

}  // namespace corvex
