// A tiny HTTP/1.1 server on 127.0.0.1 for tests of the HTTP clients: it
// answers every request with the same scripted bytes, or never answers at
// all, and records what it received.
//
// One thread serves one connection at a time: it reads the request head and
// a Content-Length body, records the request, writes the reply and closes.
// The port is the kernel's choice, so tests can run in parallel.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace corvex::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;

  // Every value of the named header (name compared without case).
  std::vector<std::string> header_values(std::string_view name) const;
};

// The bytes of a complete HTTP/1.1 response with Content-Length. The reason
// phrase is deliberately not the standard one, so a client that shows the
// server's phrase instead of its own table is caught.
std::string http_reply(int status, std::string_view body,
                       std::string_view content_type = "application/json");

class ScriptedHttpServer {
 public:
  // Answers every request with `reply`; without one, reads each request and
  // then holds the connection open, silent, until the server is destroyed.
  explicit ScriptedHttpServer(std::optional<std::string> reply);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string url() const;
  std::vector<ReceivedRequest> requests() const;
  // Every request from now on gets `reply`.
  void set_reply(std::string reply);

 private:
  void serve();
  void serve_connection(int fd);
  bool wait_readable(int fd) const;  // false once stopping

  std::optional<std::string> reply_;  // guarded by mutex_
  UniqueFd listener_;
  UniqueFd wake_;  // eventfd: written once to stop the thread
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

}  // namespace corvex::test
