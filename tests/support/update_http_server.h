// A plain HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for the
// updater's tests: it answers GET requests from a table of paths and records
// which paths were asked for. One connection at a time, one request per
// connection; unknown paths get a 404 with an HTML page.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace corvex::test {

class UpdateHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", url}
  };

  UpdateHttpServer();  // listening and serving when it returns
  ~UpdateHttpServer();
  UpdateHttpServer(const UpdateHttpServer&) = delete;
  UpdateHttpServer& operator=(const UpdateHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Answers GET `path` (e.g. "/corvex/latest.json") with `reply` from now on.
  void serve(const std::string& path, Reply reply);
  // Request paths in arrival order.
  std::vector<std::string> requests() const;

 private:
  void run();
  void answer(int client);

  UniqueFd listener_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace corvex::test
