// Waiting for state that another process or thread changes without telling
// the test: asked again and again, within a hard limit for a hung program,
// not a timing assertion.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corvex::test {

// Calls `condition` until it holds, pausing briefly between calls; throws
// "gave up waiting for " + `what` once `limit` has passed.
void wait_until(const std::function<bool()>& condition, const std::string& what,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace corvex::test
