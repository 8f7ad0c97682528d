// Readable GoogleTest output for session outcomes.
#pragma once

#include <ostream>

#include "client/tunnel/helper_client.h"

namespace corvex {

// GoogleTest finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of SessionOutcome.
inline void PrintTo(SessionOutcome::Kind kind, std::ostream* os) {
  // Indexed by the enumerator's value, so the order must match Kind: value 2 prints Refused.
  constexpr const char* kNames[] = {"ConnectFailed", "SendFailed", "Refused", "Ended", "Stopped"};
  *os << kNames[static_cast<int>(kind)];
}

inline void PrintTo(const SessionOutcome& outcome, std::ostream* os) {
  PrintTo(outcome.kind, os);
  *os << " \"" << outcome.text << "\"";
}

}  // namespace corvex
