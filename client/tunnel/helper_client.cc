#include "client/tunnel/helper_client.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <utility>

#include "base/io.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "client/common/utf8.h"

namespace corvex {
namespace {

using Limit = std::optional<std::chrono::milliseconds>;

// Applies `limit` to connect() and every later write (SO_SNDTIMEO; a Unix
// socket's connect waits on the send time-out while the helper's backlog is
// full) and to every read (SO_RCVTIMEO). Returns 0 or the errno.
int set_time_limit(int fd, std::chrono::milliseconds limit) {
  // A zero timeval would mean "no limit", the opposite of what was asked.
  const auto usec = std::max<std::chrono::microseconds::rep>(
      std::chrono::duration_cast<std::chrono::microseconds>(limit).count(), 1);
  const timeval tv{.tv_sec = static_cast<time_t>(usec / 1'000'000),
                   .tv_usec = static_cast<suseconds_t>(usec % 1'000'000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno;
  return 0;
}

// A connected, close-on-exec socket, or the system's error text.
Result<UniqueFd> connect_to(const std::string& path, Limit limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error{os_error_text(ENAMETOOLONG)};
  ::memcpy(addr.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error{os_error_text(errno)};
  if (limit) {
    if (const int err = set_time_limit(fd.get(), *limit)) return Error{os_error_text(err)};
  }
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error{os_error_text(errno)};
  return fd;
}

// An error line the helper sent before the request was fully written. A
// helper that refuses the peer answers before it reads anything and closes,
// so the client's write can fail after the reason for it has arrived. Never
// waits: the answer is either here already or not at all.
std::optional<std::string> early_refusal(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
  LineReader reader(fd);
  std::string line;
  if (!reader.read_text_line(line) || !protocol::is_error_line(line)) return std::nullopt;
  return line;
}

using Clock = std::chrono::steady_clock;

// The end of a request's time, counted from its start.
std::optional<Clock::time_point> deadline_of(Limit limit) {
  return limit ? std::optional<Clock::time_point>(Clock::now() + *limit) : std::nullopt;
}

// The helper's one reply line: the bytes before the first line feed, or all
// bytes up to the end of the stream (an empty text when it sent nothing).
// Waits no later than the deadline of the request's `limit` (none: without
// bound) and takes in no more than kMaxReplyBytes.
Result<std::string> read_reply(int fd, Limit limit, std::optional<Clock::time_point> deadline) {
  std::string reply;
  switch (read_line_within(fd, reply, deadline, kMaxReplyBytes)) {
    case LineWait::kLine:
      return reply;
    case LineWait::kTooLong:
      return Error{"助手的答复过长"};
    case LineWait::kTimedOut:
      return Error{"助手 " +
                   std::to_string(std::chrono::ceil<std::chrono::seconds>(*limit).count()) +
                   " 秒内未答复"};
    case LineWait::kFailed:
      break;
  }
  return Error{os_error_text(errno)};
}

}  // namespace

HelperClient::HelperClient(std::string socket_path) : socket_path_(std::move(socket_path)) {}

bool HelperClient::is_available() const {
  struct stat st;
  return ::stat(socket_path_.c_str(), &st) == 0;
}

std::optional<protocol::Reply> HelperClient::query_status(Limit limit) const {
  if (!is_available()) return std::nullopt;
  const auto deadline = deadline_of(limit);
  auto fd = connect_to(socket_path_, limit);
  if (!fd) return std::nullopt;
  if (write_all(fd->get(), protocol::request::kStatus) != 0) return std::nullopt;
  const auto reply = read_reply(fd->get(), limit, deadline);
  if (!reply) return std::nullopt;
  return protocol::read_reply(*reply);
}

bool HelperClient::query_running(Limit limit) const {
  const auto status = query_status(limit);
  return status && status->running;
}

bool HelperClient::query_ipv6_blocked(std::chrono::milliseconds limit) const {
  const auto status = query_status(limit);
  return status && status->running && status->ipv6_blocked;
}

Status HelperClient::request_disconnect(std::chrono::milliseconds limit) const {
  if (!is_available()) return Error{"助手未安装"};
  // One time limit for the whole request: quitting waits on it.
  const auto deadline = deadline_of(limit);
  auto fd = connect_to(socket_path_, limit);
  if (!fd) return Error{"连助手失败: " + fd.error()};
  if (const int err = write_all(fd->get(), protocol::request::kDisconnect)) {
    return Error{"发送断开请求失败: " + os_error_text(err)};
  }
  // Only the helper's "ok" says that it has acted: a helper that refuses the
  // peer, or one that is stuck, must not pass for one that stopped its tunnel.
  const auto reply = read_reply(fd->get(), limit, deadline);
  if (!reply) return Error{reply.error()};
  if (reply->empty()) return Error{"助手未答复即关闭了连接"};
  if (!protocol::read_reply(*reply).ok) {
    return Error{"助手答复 " + escape_control_characters(std::string(trim_white_space(*reply)))};
  }
  return ok_status();
}

SessionOutcome HelperClient::run_session(const protocol::TunnelCredentials& request,
                                         const LineHandler& on_line,
                                         const std::function<bool(int socket)>& on_open) const {
  using Kind = SessionOutcome::Kind;
  auto fd = connect_to(socket_path_, std::nullopt);
  if (!fd) return {Kind::kConnectFailed, "连助手失败: " + fd.error()};
  if (on_open && !on_open(fd->get())) return {Kind::kStopped, {}};

  const protocol::ConnectRequest wire{request};
  if (const int err = write_all(fd->get(), protocol::encode_connect(wire))) {
    if (auto refusal = early_refusal(fd->get())) return {Kind::kRefused, std::move(*refusal)};
    return {Kind::kSendFailed, os_error_text(err)};
  }

  // No acknowledgement comes first: the first line is either the helper's
  // error object or the tunnel program's first output.
  LineReader reader(fd->get(), 8192, kMaxOutputLineBytes);
  std::string line;
  while (reader.read_text_line(line)) {
    if (protocol::is_error_line(line)) return {Kind::kRefused, std::move(line)};
    on_line(line);
  }
  return {Kind::kEnded, {}};
}

}  // namespace corvex
