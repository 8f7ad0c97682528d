// The contract with Debian's real openfortivpn: the helper writes the file
// and starts the real program from the system PATH; pointed at a local TLS
// listener (openssl s_server with a certificate made for the test) it logs
// in with the file's user name, the ticket as credential and the realm, and
// it refuses a certificate whose digest is not the configured one.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helper_fixture.h"
#include "tests/support/temp_dir.h"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

constexpr char kStatus[] = "{\"cmd\":\"status\"}\n";
constexpr char kRunningFalse[] = "{\"running\":false}\n";

// A program run by the test, with its standard input held open (s_server
// quits when its input ends) and its standard output and error on one pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
    UniqueFd in_read(in[0]), out_write(out[1]);
    input_.reset(in[1]);
    output_.reset(out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in_read.get(), STDIN_FILENO);
      ::dup2(out_write.get(), STDOUT_FILENO);
      ::dup2(out_write.get(), STDERR_FILENO);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Program() {
    (void)::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads output until it holds `needle`; throws when the output ends first
  // or the deadline passes.
  const std::string& wait_for_output(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (text_.find(needle) == std::string::npos) {
      if (!read_more(deadline)) throw std::runtime_error("output ended without \"" + needle + "\":\n" + text_);
    }
    return text_;
  }

  // Runs a program with no input to its end and returns its output.
  static std::string run(std::vector<std::string> args) {
    Program p(std::move(args));
    p.input_.reset();
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (p.read_more(deadline)) {
    }
    return p.text_;
  }

 private:
  // Appends what the program wrote next; false at the end of its output.
  bool read_more(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      struct pollfd pfd = {.fd = output_.get(), .events = POLLIN, .revents = 0};
      const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) throw std::runtime_error("timed out; output so far:\n" + text_);
      char buf[4096];
      const ssize_t n = ::read(output_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  pid_t pid_ = -1;
  UniqueFd input_, output_;
  std::string text_;
};

// A throwaway certificate, its SHA-256 digest in openfortivpn's form, and a
// TLS listener on a free loopback port that prints what it receives.
class TlsListener {
 public:
  TlsListener() {
    const std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
    Program::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"});
    const std::string fingerprint =
        Program::run({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
    // "sha256 Fingerprint=AB:CD:..." to "abcd..."
    for (auto c : fingerprint.substr(fingerprint.find('=') + 1)) {
      if (std::isxdigit(static_cast<unsigned char>(c))) digest_.push_back(static_cast<char>(std::tolower(c)));
    }
    if (digest_.size() != 64) throw std::runtime_error("no certificate digest: " + fingerprint);

    server_.emplace(std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                                             "-key", key});
    const std::string& out = server_->wait_for_output("ACCEPT 127.0.0.1:");
    const auto start = out.find("ACCEPT 127.0.0.1:") + 17;
    port_ = out.substr(start, out.find('\n', start) - start);
  }

  const std::string& digest() const { return digest_; }
  const std::string& port() const { return port_; }
  Program& server() { return *server_; }

 private:
  TempDir dir_;
  std::string digest_, port_;
  std::optional<Program> server_;
};

std::string connect_request(const std::string& port, const std::string& digest) {
  return nlohmann::json{{"cmd", "connect"},      {"host", "127.0.0.1"}, {"port", port},
                        {"username", "vpn-user"}, {"ticket", "T-9f3a"},  {"trusted_cert", digest}}
             .dump() +
         "\n";
}

class RealOpenfortivpn : public ::testing::Test {
 protected:
  TlsListener listener_;
  HelperProcess helper_{{.path = kSystemPath}};
};

TEST_F(RealOpenfortivpn, LogsInWithUserTicketAndRealmFromTheFile) {
  const UniqueFd tunnel = connect_unix();
  ASSERT_EQ(send_bytes(tunnel.get(), connect_request(listener_.port(), listener_.digest())), 0);

  const std::string& received = listener_.server().wait_for_output("&ajax=1");
  EXPECT_NE(received.find("POST /remote/logincheck HTTP/1.1\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find("\r\n\r\nusername=vpn-user&credential=T-9f3a&realm=radius&ajax=1"),
            std::string::npos)
      << received;

  // The real program also ends on SIGTERM when the client lets go.
  LineStream lines(tunnel.get());
  EXPECT_EQ(lines.next(), "INFO:   Connected to gateway.");
  ASSERT_EQ(::shutdown(tunnel.get(), SHUT_WR), 0);
  EXPECT_TRUE(helper_.wait_for_stderr("[corvex-helper] App 断开控制连接 → 结束隧道 pid="));
  lines.rest();
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
}

TEST_F(RealOpenfortivpn, RefusesAGatewayWhoseCertificateIsNotTheTrustedOne) {
  const UniqueFd tunnel = connect_unix();
  ASSERT_EQ(send_bytes(tunnel.get(), connect_request(listener_.port(), std::string(64, '0'))), 0);
  const auto lines = LineStream(tunnel.get()).rest();

  auto has = [&](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("Gateway certificate validation failed")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has(listener_.digest())) << ::testing::PrintToString(lines);
  EXPECT_EQ(exchange(kStatus), kRunningFalse);
}

}  // namespace
}  // namespace corvex::test
