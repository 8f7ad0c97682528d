// A stand-in for openfortivpn, for tests that need a running tunnel where
// there is no gateway and no /dev/ppp. It follows the same contract as the
// real program: it is started as `openfortivpn -c FILE --realm REALM`, reads
// the five-line file, prints lines on standard output and standard error
// (one of them "Tunnel is up"), stays until SIGTERM and then exits.
//
// Tests steer it through the environment and the file. With
// CORVEX_STANDIN_DIR set to a folder:
//   <dir>/<host>.plan   what to do when the file says "host = <host>"
//                       (without one, the default plan below)
//   <dir>/run-<pid>.conf    a copy of the file as it was read
//   <dir>/run-<pid>.record  written before the first step, one item a line:
//       "arg <argument>" for each argument after the program name,
//       "conf-mode <octal permission bits of the file>",
//       "fds <open descriptors>", "sig-blocked <hex>", "sig-ignored <hex>"
//       (as the program found them at start), "child <pid>" appended for
//       a session-child step, and "sigterm" appended when the signal
//       arrives.
// A plan has one step a line:
//   out TEXT | err TEXT        TEXT and a line feed, in one write
//   out-hex HEX | err-hex HEX  the bytes, nothing added
//   wait-term                  block until SIGTERM and note it in the record
//   pause MILLIS               sleep that long (a program slow to finish)
//   out-stamped N MICROS       N lines "stamp <CLOCK_MONOTONIC ns>", one write
//                              each, MICROS microseconds apart (for timing the
//                              relay; the stamp is taken just before the write)
//   out-many N TEXT            N lines TEXT, in writes of up to 64 KiB
//   out-long N                 one line of N bytes "x", in writes of 1 MiB
//   orphan-holds-stderr        starts a child that closes its standard output,
//                              keeps standard error open and stays until it is
//                              killed, as a daemon started by the real program
//                              might; the program itself goes on
//   make-link [lasting] [ROUTE...]
//                              what pppd does once the tunnel is up: a
//                              point-to-point link (a tun device: there is
//                              no /dev/ppp) named as the file's pppd-ifname
//                              says (ppp0 when it says nothing), up, with
//                              10.9.9.5/32 and the routes given; it goes
//                              away with the program, or with "lasting"
//                              stays after it (until the test's network
//                              namespace ends), as a link whose pppd has not
//                              let go yet. A name that is taken makes no
//                              link, and the program goes on.
//   session-child              starts a child in a session of its own, as
//                              openfortivpn starts pppd (forkpty): it holds
//                              none of the program's streams, ignores SIGTERM
//                              and SIGHUP and stays until it is killed
//   exit N                     exit with status N
// After the last step it exits with status 0. SIGTERM is blocked from the
// start, so a signal that comes early takes effect at the next wait-term.
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kDefaultPlan[] =
    "out INFO:   Connected to gateway.\n"
    "out INFO:   Authenticated.\n"
    "out INFO:   Tunnel is up and running.\n"
    "wait-term\n"
    "out INFO:   Cancelling threads...\n"
    "exit 0\n";

std::string read_all(const std::string& path, bool* found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found) *found = static_cast<bool>(in);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(int fd, const std::string& bytes) {
  // One write per step, so each line arrives whole. A closed pipe ends the
  // program through SIGPIPE, as it would the real one.
  (void)!::write(fd, bytes.data(), bytes.size());
}

std::string open_fds() {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "?";
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = ::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) list += (list.empty() ? "" : " ") + std::to_string(fd);
  return list;
}

std::string status_field(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return "?";
  const auto start = status.find_first_not_of(" \t", at + name.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

std::string value_of(const std::string& conf, const std::string& key) {
  std::istringstream lines(conf);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
  }
  return {};
}

// Runs `ip` with the arguments and waits for it; false when it fails.
bool run_ip(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>("ip")};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      ::execv(path, argv.data());
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The link lasts as long as the descriptor, which stays open until the
// program ends (close-on-exec, and closed in a session child).
void make_link(const std::string& conf, const std::string& arg) {
  std::istringstream words(arg);
  std::vector<std::string> routes;
  for (std::string word; words >> word;) routes.push_back(word);
  const bool lasting = !routes.empty() && routes.front() == "lasting";
  if (lasting) routes.erase(routes.begin());
  std::string name = value_of(conf, "pppd-ifname");
  if (name.empty()) name = "ppp0";
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  // Without IFF_TUN_EXCL, TUNSETIFF would attach to a tun device of that
  // name that exists already.
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL;
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) < 0) {
    write_bytes(STDERR_FILENO, "WARN:   stand-in: no link " + name + "\n");
    if (fd >= 0) ::close(fd);
    return;
  }
  if (lasting) (void)::ioctl(fd, TUNSETPERSIST, 1);
  run_ip({"address", "add", "10.9.9.5/32", "dev", name});
  run_ip({"link", "set", name, "up"});
  for (const auto& route : routes) run_ip({"route", "add", route, "dev", name});
}

pid_t start_session_child() {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setsid();
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::close_range(3, ~0U, 0);
  for (;;) ::pause();
}

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void write_stamped(const std::string& arg) {
  std::istringstream words(arg);
  long count = 0, micros = 0;
  words >> count >> micros;
  const timespec pause{micros / 1000000, (micros % 1000000) * 1000};
  for (long i = 0; i < count; ++i) {
    if (i > 0 && micros > 0) ::nanosleep(&pause, nullptr);
    write_bytes(STDOUT_FILENO, "stamp " + std::to_string(monotonic_ns()) + "\n");
  }
}

void write_many(const std::string& arg) {
  const auto space = arg.find(' ');
  const long count = std::atol(arg.substr(0, space).c_str());
  const std::string line = (space == std::string::npos ? "" : arg.substr(space + 1)) + "\n";
  std::string chunk;
  for (long i = 0; i < count; ++i) {
    chunk += line;
    if (chunk.size() >= 64 * 1024 || i + 1 == count) {
      write_bytes(STDOUT_FILENO, chunk);
      chunk.clear();
    }
  }
}

void write_long(const std::string& arg) {
  long left = std::atol(arg.c_str());
  const std::string piece(1 << 20, 'x');
  while (left > 0) {
    const long now = std::min<long>(left, static_cast<long>(piece.size()));
    write_bytes(STDOUT_FILENO, piece.substr(0, static_cast<std::size_t>(now)));
    left -= now;
  }
  write_bytes(STDOUT_FILENO, "\n");
}

void start_orphan_holding_stderr() {
  if (::fork() != 0) return;
  ::close(STDOUT_FILENO);
  for (;;) ::pause();
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // What the parent handed over, before this program changes anything.
  const std::string fds = open_fds();
  const std::string status = read_all("/proc/self/status");

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);

  if (argc != 5 || std::string(argv[1]) != "-c" || std::string(argv[3]) != "--realm") {
    std::fprintf(stderr, "ERROR:  stand-in expects -c FILE --realm REALM\n");
    return 2;
  }
  bool found = false;
  const std::string conf = read_all(argv[2], &found);
  if (!found) {
    std::fprintf(stderr, "ERROR:  Could not load configuration file \"%s\".\n", argv[2]);
    return 1;
  }
  struct stat st {};
  (void)::stat(argv[2], &st);

  const char* dir_env = ::getenv("CORVEX_STANDIN_DIR");
  const std::string dir = dir_env ? dir_env : "";
  const std::string host = value_of(conf, "host");
  std::string plan = kDefaultPlan;
  const std::string record = dir + "/run-" + std::to_string(::getpid()) + ".record";
  if (!dir.empty()) {
    std::ofstream(dir + "/run-" + std::to_string(::getpid()) + ".conf", std::ios::binary) << conf;
    std::ostringstream rec;
    for (int i = 1; i < argc; ++i) rec << "arg " << argv[i] << "\n";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    rec << "conf-mode " << mode << "\n"
        << "fds " << fds << "\n"
        << "sig-blocked " << status_field(status, "SigBlk") << "\n"
        << "sig-ignored " << status_field(status, "SigIgn") << "\n";
    // Renamed into place whole, so a reader never sees half a record.
    std::ofstream(record + ".tmp", std::ios::binary) << rec.str();
    std::rename((record + ".tmp").c_str(), record.c_str());

    bool has_plan = false;
    const std::string custom = read_all(dir + "/" + host + ".plan", &has_plan);
    if (has_plan && host.find('/') == std::string::npos) plan = custom;
  }

  std::istringstream steps(plan);
  for (std::string step; std::getline(steps, step);) {
    const auto space = step.find(' ');
    const std::string verb = step.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : step.substr(space + 1);
    if (verb == "out")
      write_bytes(STDOUT_FILENO, arg + "\n");
    else if (verb == "err")
      write_bytes(STDERR_FILENO, arg + "\n");
    else if (verb == "out-hex")
      write_bytes(STDOUT_FILENO, from_hex(arg));
    else if (verb == "err-hex")
      write_bytes(STDERR_FILENO, from_hex(arg));
    else if (verb == "out-stamped")
      write_stamped(arg);
    else if (verb == "out-many")
      write_many(arg);
    else if (verb == "out-long")
      write_long(arg);
    else if (verb == "orphan-holds-stderr")
      start_orphan_holding_stderr();
    else if (verb == "make-link")
      make_link(conf, arg);
    else if (verb == "session-child") {
      const pid_t child = start_session_child();
      if (!dir.empty()) std::ofstream(record, std::ios::app) << "child " << child << "\n";
    } else if (verb == "wait-term") {
      int sig = 0;
      sigwait(&term, &sig);
      if (!dir.empty()) std::ofstream(record, std::ios::app) << "sigterm\n";
    } else if (verb == "pause") {
      const long millis = std::atol(arg.c_str());
      const timespec pause{millis / 1000, (millis % 1000) * 1000000};
      ::nanosleep(&pause, nullptr);
    } else if (verb == "exit") {
      return std::atoi(arg.c_str());
    }
  }
  return 0;
}
