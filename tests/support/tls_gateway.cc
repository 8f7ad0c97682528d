/*
 * Makes a short-lived authority and server certificate with the openssl command, runs s_server as
 * a child process and lets a test wait for text in what it prints. The constructor itself waits
 * that way for the port. Both waiting methods search text_, which read_more() only appends to, so
 * output that came before the call counts too. SystemTrust is separate: it mounts a directory
 * holding the authority over the system's certificates until it is destroyed.
 */
#include "tests/support/tls_gateway.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "tests/support/helper_fixture.h"
#include "tests/support/http_process.h"

namespace corvex::test {
namespace {

constexpr char kSystemCertificates[] = "/etc/ssl/certs";

}  // namespace

TlsGateway::TlsGateway() {
  const std::string ca_key = (dir_ / "ca.key").string(), ca = authority().string();
  const std::string key = (dir_ / "key.pem").string(), request = (dir_ / "request.pem").string();
  const std::string cert = (dir_ / "cert.pem").string(),
                    extensions = (dir_ / "extensions").string();
  (void)run_program({"openssl",
                     "req",
                     "-x509",
                     "-newkey",
                     "ec",
                     "-pkeyopt",
                     "ec_paramgen_curve:P-256",
                     "-nodes",
                     "-keyout",
                     ca_key,
                     "-out",
                     ca,
                     "-days",
                     "1",
                     "-subj",
                     "/CN=Corvex test authority",
                     "-addext",
                     "basicConstraints=critical,CA:TRUE",
                     "-addext",
                     "keyUsage=critical,keyCertSign"});
  (void)run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", key, "-out", request, "-subj",
                     std::string("/CN=") + kGatewayName});
  // Clients match the host name against subjectAltName, and x509 -req takes the extensions from
  // this file, so the name has to be given here as well as in the subject.
  write_file(extensions, std::string("subjectAltName=DNS:") + kGatewayName +
                             "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  (void)run_program({"openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
                     "-CAcreateserial", "-out", cert, "-days", "1", "-extfile", extensions});
  // "sha256 Fingerprint=AB:CD:..." to "abcd..."
  const std::string fingerprint =
      run_program({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
  // Only hexadecimal digits are kept, which drops the colons and the newline: 32 byte pairs become
  // 64 characters. Without an '=' the search gives npos, npos + 1 is 0 and the whole text is
  // scanned, hence the length check after the loop.
  for (const char c : fingerprint.substr(fingerprint.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      digest_.push_back(static_cast<char>(std::tolower(c)));
  }
  if (digest_.size() != 64) throw std::runtime_error("no certificate digest: " + fingerprint);

  std::vector<std::string> args = {
      find_program("openssl"), "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key};
  // Built before the fork because the child may not allocate. The pointers lead into args, which
  // must stay unchanged until execv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of other programs the test starts. The copies dup2 makes
  // lack the flag, so s_server still gets them as its standard streams.
  if (::pipe2(in, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
  UniqueFd in_read(in[0]);
  input_.reset(in[1]);
  if (::pipe2(out, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
  UniqueFd out_write(out[1]);
  output_.reset(out[0]);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Only system calls from here: the test program has threads.
    ::dup2(in_read.get(), STDIN_FILENO);
    ::dup2(out_write.get(), STDOUT_FILENO);
    ::dup2(out_write.get(), STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // While this process held a write end, read() would never report the end of output after
  // s_server exits.
  out_write.reset();
  const std::string& text = wait_for("ACCEPT 127.0.0.1:");
  const auto start = text.find("ACCEPT 127.0.0.1:") + 17;
  port_ = text.substr(start, text.find('\n', start) - start);
}

TlsGateway::~TlsGateway() {
  (void)::kill(pid_, SIGKILL);
  // Reaps the killed child so that no zombie stays behind; a signal can interrupt the wait, which
  // is then repeated.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Each read_more() call gets a fresh time limit, so output that keeps coming extends the wait. The
// result refers to text_ itself and grows with later waits.
const std::string& TlsGateway::wait_for(const std::string& needle) {
  while (text_.find(needle) == std::string::npos) {
    if (!read_more())
      throw std::runtime_error("s_server's output ended without \"" + needle + "\":\n" + text_);
  }
  return text_;
}

const std::string& TlsGateway::wait_for_first_connection_end() {
  // s_server reports the end of a connection with one of these, depending
  // on whether the client closed its TLS session or just the socket.
  for (;;) {
    // s_server prints this once a handshake is complete. Searching from there passes over the end
    // of a connection that never got that far.
    const auto session = text_.find("CIPHER is");
    if (session != std::string::npos &&
        (text_.find("CONNECTION CLOSED", session) != std::string::npos ||
         text_.find("\nERROR\n", session) != std::string::npos)) {
      return text_;
    }
    if (!read_more()) throw std::runtime_error("s_server's output ended:\n" + text_);
  }
}

// Appends what s_server wrote next; false at the end of its output. Throws
// when nothing comes within kWaitLimit.
bool TlsGateway::read_more() {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    // Rounding up keeps a remainder of 0.4 ms from becoming a poll of 0 ms. Once nothing is left
    // poll is skipped, since a negative timeout would make it wait forever.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd pfd = {.fd = output_.get(), .events = POLLIN, .revents = 0};
    const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) throw std::runtime_error("timed out; s_server's output so far:\n" + text_);
    char buf[4096];
    const ssize_t n = ::read(output_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The end of output and a read error both count as the end. Poll also wakes when the writer
    // has gone, so this is reached without waiting for the limit.
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

SystemTrust::SystemTrust(const std::filesystem::path& authority) {
  std::filesystem::copy_file(authority, dir_ / "ca-certificates.crt");
  const std::string hash =
      run_program({"openssl", "x509", "-in", authority.string(), "-noout", "-subject_hash"});
  // OpenSSL looks certificates up as the subject hash plus ".0": "1a2b3c4d" and a newline give
  // "1a2b3c4d.0". The link is relative, so it still resolves when the directory appears under
  // /etc/ssl/certs.
  std::filesystem::create_symlink("ca-certificates.crt",
                                  dir_ / (hash.substr(0, hash.find('\n')) + ".0"));
  if (::mount(dir_.path().c_str(), kSystemCertificates, nullptr, MS_BIND, nullptr) < 0) {
    throw std::runtime_error(
        "cannot bind a directory over /etc/ssl/certs (needs root and a private mount namespace)");
  }
}

// Runs before dir_ deletes the directory. Detaching works even while a process still has a file
// open there.
SystemTrust::~SystemTrust() { (void)::umount2(kSystemCertificates, MNT_DETACH); }

}  // namespace corvex::test
