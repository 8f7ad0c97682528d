// Where an exception stops: at a thread's entry point and at every C
// callback (GLib, GTK, GDK), which it must not cross. The body runs; whatever
// it throws becomes one log line and goes no further.
#pragma once

#include <string_view>
#include <utility>

namespace corvex {

// Logs the exception being handled (call it only inside a catch block) as
// `failure`, followed by ": " and the exception's text when it is a
// std::exception.
void log_caught(std::string_view failure) noexcept;

// Runs `body`; an exception it throws is logged by log_caught and stopped.
template <class Body>
void guarded(std::string_view failure, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    log_caught(failure);
  }
}

}  // namespace corvex
