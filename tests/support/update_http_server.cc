/*
 * Serves canned replies over loopback from one background thread, which polls the listening socket
 * together with a pipe that tells it to stop. Tests fill replies_ and read requests_ from their
 * own threads while answer() uses both, so mutex_ guards them.
 */
#include "tests/support/update_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/io.h"

namespace corvex::test {
namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Whatever";
  }
}

}  // namespace

UpdateHttpServer::UpdateHttpServer() {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener_ ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // The port was left at 0 for bind to choose, and getsockname has written the chosen one into
  // address.
  port_ = ntohs(address.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  wake_read_.reset(pipe_fds[0]);
  wake_write_.reset(pipe_fds[1]);
  // Started last, because run() uses the listener and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

// The byte makes the pipe readable. run() sees it when it next polls, so a connection being
// answered is finished before join returns.
UpdateHttpServer::~UpdateHttpServer() {
  (void)write_all(wake_write_.get(), "x");
  thread_.join();
}

std::string UpdateHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void UpdateHttpServer::serve(const std::string& path, Reply reply) {
  const std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

std::vector<std::string> UpdateHttpServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void UpdateHttpServer::run() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a waiting connection doesn't delay the stop.
    if (fds[1].revents != 0) return;
    const UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) answer(client.get());
  }
}

void UpdateHttpServer::answer(int client) {
  std::string head;
  char buffer[4096];
  // The head may arrive in pieces, so reading goes on to the blank line or the size limit. A
  // client that closes earlier gets no reply and isn't recorded.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // "GET /path HTTP/1.1"
  const auto first_space = head.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4. The
  // path is matched whole, with any query string.
  const auto second_space = head.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  const std::string path = head.substr(first_space + 1, second_space - first_space - 1);

  Reply reply{404, "<!DOCTYPE html>\n<html><body><h1>404 Not Found</h1></body></html>\n", {}};
  {
    const std::lock_guard lock(mutex_);
    // Recorded before the reply is sent, so a test that has its response finds the path in
    // requests(). The reply is copied, which frees the lock before the slow write.
    requests_.push_back(path);
    if (const auto found = replies_.find(path); found != replies_.end()) reply = found->second;
  }
  std::string response =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
  response += "\r\n" + reply.body;
  (void)write_all(client, response);  // a client that went away is its own problem
}

}  // namespace corvex::test
