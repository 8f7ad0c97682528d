// The tray's companion programs, installed beside it under libexec:
// <folder of the running executable>/../libexec/corvex/<name>. The build
// tree has the same layout, so a built tray finds its built companions.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvex {

// Empty when the running executable's own path cannot be read: a relative
// path would be looked up in the working directory, so none is given.
std::filesystem::path companion_program(std::string_view name);

}  // namespace corvex
