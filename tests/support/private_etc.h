// A private /etc/corvex for a test, as tests/support/private-etc-corvex.sh
// makes it: the machine's /etc is never given an empty corvex folder to
// mount on, even for a moment.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvex::test {

// In this process's own (private) mount namespace: makes sure /etc/corvex
// exists to mount on; throws when it cannot.
void lend_etc_corvex();

// `command` run in a mount namespace of its own whose /etc/corvex is
// `folder`.
std::vector<std::string> with_private_etc_corvex(const std::filesystem::path& folder,
                                                 const std::vector<std::string>& command);

}  // namespace corvex::test
