// Work that runs on a thread of its own and is never joined: the connect
// flow, the tunnel program's output watchers, the update checks.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "client/common/guarded.h"
#include "client/common/log.h"

namespace corvex {

// Runs `job` on a new detached thread. Nothing escapes the thread's edge: an
// exception from the job, and a thread that cannot be started, become the
// log line `failure` followed by the error's text (`failure` ends in ": ").
// `job` may be move-only.
template <class Job>
void start_detached(Job job, std::string_view failure) {
  try {
    std::string_view lead = failure;
    // Guarded() puts it back before the error's text.
    if (lead.ends_with(": ")) lead.remove_suffix(2);
    std::thread([job = std::move(job), lead = std::string(lead)]() mutable {
      guarded(lead, job);
    }).detach();
  } catch (const std::system_error& e) {
    log_error(std::string(failure) + e.what());
  }
}

}  // namespace corvex
