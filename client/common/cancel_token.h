// A cancellation signal shared by copies: any copy may cancel from any
// thread, and every wait on it wakes up at once. Backed by an eventfd, so a
// wait can poll it together with sockets and pipes. Cancelling is sticky.
//
// A sign-in attempt holds one (the login window cancels it when it goes
// away); a connect flow holds one for its whole life (a stop request cancels
// it, ending whatever the flow waits for).
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "base/result.h"

namespace corvex {

class CancelToken {
 public:
  // Fails only when no eventfd can be made (the operating system's text).
  static Result<CancelToken> create();

  void cancel() const noexcept;
  bool cancelled() const noexcept;
  // Readable once cancelled; for poll().
  int fd() const noexcept;

  // Blocks until the token is cancelled or `limit` has passed; true when it
  // was cancelled (at once when it already was).
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  struct Shared;
  explicit CancelToken(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvex
