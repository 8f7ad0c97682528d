/*
 * Polls a condition on the calling thread, sleeping 20 ms between tries, and throws once the limit
 * has passed.
 */
#include "tests/support/wait.h"

#include <stdexcept>
#include <thread>

namespace corvex::test {

void wait_until(const std::function<bool()>& condition, const std::string& what,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Tested before the deadline, so even a zero limit allows one try.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("gave up waiting for " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace corvex::test
