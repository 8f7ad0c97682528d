/*
 * Answers HTTP requests from one background thread over plain sockets. The constructor binds and
 * listens before it starts that thread, so url() works and clients can queue as soon as it
 * returns. serve() accepts a connection and passes it to serve_connection(), which gathers bytes
 * until the request is whole, records it and replies. Both wait through wait_readable(), which
 * also watches wake_, so the destructor can end the thread before joining it. The recorded
 * requests and the reply are used by both threads and stay under mutex_.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "base/io.h"

namespace corvex::test {
namespace {

// The sizes are compared first because this form of std::equal reads as many characters of b as a
// has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char above 127
           // can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Parses "METHOD TARGET HTTP/1.1" and the header lines of `head` (without
// the blank line). Returns false on anything malformed.
bool parse_head(std::string_view head, ReceivedRequest& request) {
  // Takes one line off the front of head. The last line has no CRLF, so it takes the rest and
  // leaves head empty, which ends the loop below.
  auto next_line = [&head]() {
    const auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    return line;
  };
  const std::string_view start = next_line();
  const auto sp1 = start.find(' ');
  const auto sp2 = start.rfind(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is 6 - 3 - 1 = 2 characters. A
  // single space makes both positions equal and is refused.
  if (sp1 == std::string_view::npos || sp1 == sp2) return false;
  request.method = start.substr(0, sp1);
  request.target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  while (!head.empty()) {
    const std::string_view line = next_line();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return true;
}

}  // namespace

std::vector<std::string> ReceivedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) values.push_back(value);
  }
  return values;
}

std::string http_reply(int status, std::string_view body, std::string_view content_type) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " Scripted Reply\r\n";
  if (!content_type.empty()) reply += "Content-Type: " + std::string(content_type) + "\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  reply += body;
  return reply;
}

ScriptedHttpServer::ScriptedHttpServer(std::optional<std::string> reply)
    : reply_(std::move(reply)) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!listener_ || !wake_) throw std::runtime_error("socket/eventfd failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind picks a free one and getsockname writes it back for
  // port_.
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1: " + os_error_text(errno));
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since serve() uses the listener and wake_ at once.
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);  // the thread sees it in every wait
  thread_.join();
}

std::string ScriptedHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ReceivedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedHttpServer::wait_readable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The stop signal wins even when fd is readable too. A hangup or error on fd returns true, and
    // the caller's next call on fd meets it.
    if (ready < 0 || (fds[1].revents & POLLIN)) return false;
    return true;
  }
}

void ScriptedHttpServer::serve() {
  try {
    while (wait_readable(listener_.get())) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) serve_connection(connection.get());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scripted HTTP server: %s\n", e.what());
  }
}

void ScriptedHttpServer::serve_connection(int fd) {
  std::string data;
  std::size_t head_end = std::string::npos;
  // Stays at npos, larger than any data, until the head is parsed and the real total is known.
  std::size_t wanted = std::string::npos;
  ReceivedRequest request;
  char buffer[4096];
  while (data.size() < wanted) {
    if (!wait_readable(fd)) return;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // the client gave up before a whole request
    data.append(buffer, static_cast<std::size_t>(got));
    // Searches all the data again, so a blank line split between two reads is still found.
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      if (!parse_head(std::string_view(data).substr(0, head_end), request)) return;
      const auto lengths = request.header_values("Content-Length");
      // With the head ending at 60 and a Content-Length of 5, 60 + 4 + 5 = 69 bytes are wanted;
      // without the header, 64.
      wanted = head_end + 4 + (lengths.empty() ? 0 : std::stoul(lengths.front()));
    }
  }
  request.body = data.substr(head_end + 4, wanted - head_end - 4);
  std::optional<std::string> reply;
  {
    // Recorded before the reply goes out, so a client that has its answer finds its request in
    // requests(). The reply is copied so that no lock is held while writing.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    reply = reply_;
  }
  if (!reply) {
    // Silent: hold the connection until the client gives up or the server stops.
    while (wait_readable(fd) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    return;
  }
  (void)write_all(fd, *reply);
}

// A request whose reply is already copied keeps the old one, and a connection held silent stays
// silent.
void ScriptedHttpServer::set_reply(std::string reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

}  // namespace corvex::test
