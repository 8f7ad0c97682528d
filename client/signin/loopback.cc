#include "client/signin/loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/utf8.h"
#include "client/common/url_encoding.h"
#include "client/signin/loopback_peer.h"

namespace corvex {

namespace {

using Clock = std::chrono::steady_clock;

// The pages the listener shows; the outcome's words are the system's own,
// never text from outside.
std::string page_html(std::string_view title, std::string_view heading, std::string_view text) {
  return "<!doctype html><meta charset=utf-8><title>" + std::string(title) +
         " — Corvex</title><body style=\""
         "font-family:system-ui;text-align:center;margin-top:80px;color:#253"
         "\"><h3>" +
         std::string(heading) + "</h3><p>" + std::string(text) + "</p></body>";
}

// Where the sign-in ran: the tray closes the window, the browser's tab stays.
std::string_view close_hint(LoopbackReceiver::Page page) {
  return page == LoopbackReceiver::Page::kBrowser ? "可关闭此标签页" : "可关闭此窗口";
}

// An error redirect's code (RFC 6749 section 4.1.2.1) in words.
std::string_view error_words(std::string_view error) {
  if (error == "access_denied") return "访问被拒绝";
  if (error == "temporarily_unavailable") return "登录服务暂时不可用";
  if (error == "server_error") return "登录服务出错";
  if (error == "login_required" || error == "interaction_required" || error == "consent_required" ||
      error == "account_selection_required")
    return "需要重新登录";
  return "登录服务拒绝了此次登录";
}

std::string reply_with(std::string_view page) {
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(page.size()) +
         "\r\n"
         "Cache-Control: no-store\r\n"
         "Connection: close\r\n"
         "\r\n" +
         std::string(page);
}

std::string see_other(std::string_view path) {
  return "HTTP/1.1 303 See Other\r\n"
         "Location: " +
         std::string(path) +
         "\r\n"
         "Content-Length: 0\r\n"
         "Cache-Control: no-store\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "Connection: close\r\n"
         "\r\n";
}

// Removes leading white space, then returns the field up to the next white
// space (empty when nothing is left).
std::string_view take_field(std::string_view& line) {
  auto skip = [&](bool white) {
    std::size_t at = 0;
    while (at < line.size()) {
      const Utf8Sequence c = next_utf8_sequence(line.substr(at));
      if (is_white_space(c.code_point) != white) break;
      at += c.length;
    }
    return at;
  };
  line.remove_prefix(skip(true));
  const std::size_t end = skip(false);
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

}  // namespace

std::optional<CallbackParams> LoopbackReceiver::parse_request(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r') && line.size() < text.size()) line.remove_suffix(1);

  take_field(line);  // the method: any method is handled alike
  const std::string_view target = take_field(line);
  if (target.empty()) return std::nullopt;

  CallbackParams params;
  const auto question = target.find('?');
  if (question == std::string_view::npos) return params;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto equals = piece.find('=');
    const std::string_view name = piece.substr(0, equals);
    std::string* field = name == "code"    ? &params.code
                         : name == "state" ? &params.state
                         : name == "error" ? &params.error
                                           : nullptr;
    if (field != nullptr) {
      std::string value = equals == std::string_view::npos
                              ? std::string()
                              : percent_decode(piece.substr(equals + 1));
      *field = is_valid_utf8(value) ? std::move(value) : std::string();
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

std::string LoopbackReceiver::completion_page(Page page) {
  return page_html("已登录", "已登录,Corvex 正在连接…",
                   std::string(close_hint(page)) + ",连接结果请看 Corvex 的状态。");
}

std::string LoopbackReceiver::done_reply(Page page, Outcome outcome, std::string_view error) {
  switch (outcome) {
    case Outcome::kSignedIn:
      return reply_with(completion_page(page));
    case Outcome::kRefused:
      return reply_with(page_html("登录未完成", "登录未完成:" + std::string(error_words(error)),
                                  std::string(close_hint(page)) + ",可在 Corvex 中重新连接。"));
    case Outcome::kEnded:
      break;
  }
  return reply_with(page_html("登录已结束", "此次登录已结束",
                              "Corvex 已不再等待这次登录。" + std::string(close_hint(page)) +
                                  ",在 Corvex 中选择“连接”重新登录。"));
}

std::string_view LoopbackReceiver::redirect_reply() {
  static const std::string reply = see_other(kDonePath);
  return reply;
}

Result<LoopbackListener> LoopbackReceiver::bind() {
  // Non-blocking so that a connection that goes away between poll and accept
  // sends the wait back to poll instead of blocking in accept.
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return Error{os_error_text(errno)};
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Error{os_error_text(errno)};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Error{os_error_text(errno)};
  }
  // The longest queue the kernel allows: another account's connections
  // that wait in it can only delay the browser's, not push it out.
  if (::listen(socket.get(), SOMAXCONN) != 0) return Error{os_error_text(errno)};
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Error{os_error_text(errno)};
  }
  return LoopbackListener{std::move(socket), ntohs(address.sin_port)};
}

std::string_view LoopbackReceiver::refusal() {
  return "HTTP/1.1 400 Bad Request\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 12\r\n"
         "Connection: close\r\n"
         "\r\n"
         "Bad Request\n";
}

namespace {

// A connection taken off the listener's queue, its owner not yet known.
struct Accepted {
  UniqueFd socket;
  sockaddr_in peer{};
};

// The most connections taken off the queue before their owners are asked.
constexpr std::size_t kAcceptedPerRound = SOMAXCONN;

// A connection that has not sent its request yet.
struct Pending {
  UniqueFd socket;
  Clock::time_point deadline;
};

// Reads once what a connection has sent and answers it: with the completion
// page and its parameters when it is the redirect that carries
// `expected_state`; otherwise with a 400 (nothing at all when it sent
// nothing), giving nothing back.
std::optional<CallbackParams> serve(const UniqueFd& connection, std::string_view expected_state) {
  char buffer[LoopbackReceiver::kRequestBufferSize] = {};
  ssize_t received;
  do {
    received = ::recv(connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received <= 0) return std::nullopt;  // gone, or nothing after all
  auto params =
      LoopbackReceiver::parse_request(std::string_view(buffer, static_cast<std::size_t>(received)));
  if (params && !expected_state.empty() && params->state == expected_state) {
    // The parameters count even if the answer is lost.
    (void)write_all(connection.get(), LoopbackReceiver::redirect_reply());
    return params;
  }
  // A peer that does not read loses only its answer.
  (void)write_all(connection.get(), LoopbackReceiver::refusal());
  return std::nullopt;
}

// The path of a request's target, without its query; empty when the
// request line has fewer than two fields.
std::string target_path(std::string_view bytes) {
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  take_field(line);
  const std::string_view target = take_field(line);
  return std::string(target.substr(0, target.find('?')));
}

// After the attempt: the pages of serve_after, and nothing given back.
std::optional<CallbackParams> serve_after_attempt(const UniqueFd& connection,
                                                  std::string_view state, std::string_view done,
                                                  std::string_view ended) {
  char buffer[LoopbackReceiver::kRequestBufferSize] = {};
  ssize_t received;
  do {
    received = ::recv(connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received <= 0) return std::nullopt;
  const std::string_view bytes(buffer, static_cast<std::size_t>(received));
  const std::string path = target_path(bytes);
  const auto params = LoopbackReceiver::parse_request(bytes);
  if (path == LoopbackReceiver::kDonePath) {
    (void)write_all(connection.get(), done);
  } else if (path == LoopbackReceiver::kEndedPath) {
    (void)write_all(connection.get(), ended);
  } else if (params && !state.empty() && params->state == state) {
    // The attempt this redirect belongs to is over: nothing takes its code.
    (void)write_all(connection.get(), see_other(LoopbackReceiver::kEndedPath));
  } else {
    (void)write_all(connection.get(), LoopbackReceiver::refusal());
  }
  return std::nullopt;
}

using ServeOne = std::function<std::optional<CallbackParams>(const UniqueFd& connection)>;

// Serves this user's connections on `listener`, each read once, until
// `serve_one` gives parameters back, a token is cancelled or `limit` passes.
Result<CallbackParams> run_receiver(const LoopbackListener& listener,
                                    const std::vector<CancelToken>& cancel,
                                    std::chrono::milliseconds limit,
                                    std::chrono::milliseconds read_limit,
                                    const ServeOne& serve_one) {
  using LR = LoopbackReceiver;
  constexpr std::string_view kCancelledText = LR::kCancelledText;
  constexpr std::string_view kTimedOutText = LR::kTimedOutText;
  // Saturates instead of overflowing for limits meant as "practically never".
  const auto saturated = [](Clock::time_point from, std::chrono::milliseconds span) {
    return span >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() -
                                                                         from)
               ? Clock::time_point::max()
               : from + span;
  };
  const auto deadline = saturated(Clock::now(), limit);
  const auto is_cancelled = [&] {
    return std::any_of(cancel.begin(), cancel.end(),
                       [](const CancelToken& token) { return token.cancelled(); });
  };

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(listener.port);

  auto peers = LoopbackPeerLookup::open();
  if (!peers) return Error{peers.error()};

  // Connections are served side by side, each with its own read limit, so
  // a peer that connects and stays silent delays nobody else's request.
  std::vector<Pending> pending;
  std::vector<Accepted> waiting;
  std::vector<pollfd> fds;
  for (;;) {
    // Cancellation wins a tie: the user has already left.
    if (is_cancelled()) return Error{std::string(kCancelledText)};
    const auto now = Clock::now();
    if (now >= deadline) return Error{std::string(kTimedOutText)};
    std::erase_if(pending, [&](const Pending& p) { return now >= p.deadline; });

    fds.clear();
    for (const CancelToken& token : cancel) fds.push_back({token.fd(), POLLIN, 0});
    fds.push_back({listener.socket.get(), POLLIN, 0});
    auto next = deadline;
    for (const Pending& p : pending) {
      fds.push_back({p.socket.get(), POLLIN, 0});
      next = std::min(next, p.deadline);
    }
    if (::poll(fds.data(), fds.size(), poll_timeout_until(next)) < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno)};
    }
    if (is_cancelled()) return Error{std::string(kCancelledText)};

    // Requests first: the listener's new connections join the list after.
    const std::size_t first = cancel.size() + 1;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (fds[first + i].revents == 0) continue;
      const UniqueFd connection = std::move(pending[i].socket);  // one read each, then closed
      if (auto params = serve_one(connection)) return std::move(*params);
    }
    std::erase_if(pending, [](const Pending& p) { return !p.socket; });

    if (fds[cancel.size()].revents != 0) {
      // The queue is emptied before any owner is asked, so that the time
      // the questions take never keeps a connection waiting in a full
      // queue, where the kernel would drop the browser's. At most one
      // queue's worth each round: a flood cannot hold the loop here.
      waiting.clear();
      while (waiting.size() < kAcceptedPerRound) {
        Accepted next;
        socklen_t peer_length = sizeof next.peer;
        next.socket.reset(::accept4(listener.socket.get(), reinterpret_cast<sockaddr*>(&next.peer),
                                    &peer_length, SOCK_CLOEXEC));
        if (!next.socket) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) break;
          // Out of descriptors (a desktop session allows a thousand or so):
          // the rest waits in the queue until these are answered.
          if ((errno == EMFILE || errno == ENFILE) && !waiting.empty()) break;
          return Error{os_error_text(errno)};
        }
        if (peer_length == sizeof next.peer && next.peer.sin_family == AF_INET) {
          waiting.push_back(std::move(next));
        }
      }
      // The browser runs as this user. Any other account's connection (or
      // one whose owner cannot be told) is closed before it takes a
      // waiting place, so that no other user can crowd the browser out.
      for (Accepted& accepted : waiting) {
        if (peers->owner(accepted.peer, local) != ::geteuid()) continue;
        if (pending.size() == LR::kMaxPendingConnections) pending.erase(pending.begin());
        pending.push_back(
            {std::move(accepted.socket), std::min(deadline, saturated(Clock::now(), read_limit))});
      }
    }
  }
}

}  // namespace

Result<CallbackParams> LoopbackReceiver::receive(const LoopbackListener& listener,
                                                 std::string_view expected_state,
                                                 const std::vector<CancelToken>& cancel,
                                                 std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds read_limit, Page) {
  return run_receiver(listener, cancel, limit, read_limit,
                      [expected_state](const UniqueFd& c) { return serve(c, expected_state); });
}

void LoopbackReceiver::serve_after(LoopbackListener listener, std::string state, std::string done,
                                   Page page, std::chrono::milliseconds limit) {
  if (!listener.socket) return;
  auto shared = std::make_shared<LoopbackListener>(std::move(listener));
  std::string ended = done_reply(page, Outcome::kEnded);
  try {
    std::thread([shared, state = std::move(state), done = std::move(done), ended = std::move(ended),
                 limit] {
      try {
        (void)run_receiver(*shared, {}, limit, kConnectionReadLimit,
                           [&](const UniqueFd& connection) {
                             return serve_after_attempt(connection, state, done, ended);
                           });
      } catch (...) {
        // The pages are a courtesy: a failure ends them, and the listener goes.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the listener closes now, as it did before the pages.
  }
}

}  // namespace corvex
