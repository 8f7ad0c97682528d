#include "client/common/guarded.h"

#include <exception>
#include <string>

#include "client/common/log.h"

namespace corvex {

void log_caught(std::string_view failure) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      log_error(std::string(failure) + ": " + e.what());
    } catch (...) {
      log_error(failure);
    }
  } catch (...) {
    // Logging failed too (out of memory): there is nowhere left to say it.
  }
}

}  // namespace corvex
