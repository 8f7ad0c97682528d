// Work that runs on a thread of its own and is never joined: the connect
// flow, the tunnel program's output watchers, the update checks.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "client/common/log.h"

namespace corvex {

// Runs `job` on a new detached thread. Nothing escapes the thread's edge: an
// exception from the job, and a thread that cannot be started, become the
// log line `failure` followed by the error's text. `job` may be move-only.
template <class Job>
void start_detached(Job job, std::string_view failure) {
  try {
    std::thread([job = std::move(job), failure = std::string(failure)]() mutable {
      try {
        job();
      } catch (const std::exception& e) {
        log_error(failure + e.what());
      } catch (...) {
        log_error(failure + "unknown error");
      }
    }).detach();
  } catch (const std::system_error& e) {
    log_error(std::string(failure) + e.what());
  }
}

}  // namespace corvex
