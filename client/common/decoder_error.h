// The JSON decoder's error message made fit for a log line or a notice.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace corvex::http {

// The decoder's description of why `e` was thrown: without the library's
// internal id ("[json.exception.parse_error.101] ") and without the input it
// quotes. In a cut-off body that input is part of a token or a ticket; the
// position and the kind of fault are kept.
std::string decoder_error_text(const nlohmann::json::exception& e);

}  // namespace corvex::http
