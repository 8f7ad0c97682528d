// A tap in front of the helper's socket for one request, so that a test can
// see what a client asked and when: it moves the running helper's socket
// aside (the helper keeps listening on it), listens on the socket's path
// itself, and passes the first connection through to the helper unchanged,
// noting the request line, the reply and whether the client process was
// still running when the request arrived. The helper's socket is put back at
// scope end. Needs the private /run/corvex of helper_fixture.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace corvex::test {

class HelperSocketTap {
 public:
  struct Seen {
    std::string request;  // the request line with its line feed
    std::string reply;    // the helper's whole reply, as passed back
    bool client_running = false;
  };

  // `client`: a child process of the caller, watched through a pidfd.
  explicit HelperSocketTap(pid_t client);
  ~HelperSocketTap();
  HelperSocketTap(const HelperSocketTap&) = delete;
  HelperSocketTap& operator=(const HelperSocketTap&) = delete;

  // The passed-through connection; throws if none was completed by `limit`.
  Seen wait(std::chrono::milliseconds limit = std::chrono::minutes(1));

 private:
  void serve();

  UniqueFd listener_;
  UniqueFd client_;  // pidfd
  UniqueFd wake_;    // eventfd that ends serve()
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Seen> seen_;
  std::string failure_;
  std::thread thread_;
};

}  // namespace corvex::test
