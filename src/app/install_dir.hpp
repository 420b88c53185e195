#pragma once
// Where the program's own resources (templates/ and static/) live.
#include <filesystem>

namespace harlix::app {

// The installation directory for an executable at `executable`: the first of its own folder, that
// folder's parent (the source tree when the program runs from a build folder) and ../share/harlix
// (an installed copy) that holds a templates/ directory; the executable's folder when none does.
std::filesystem::path find_installation_directory(const std::filesystem::path& executable);

// The installation directory of the running program, found from /proc/self/exe.
std::filesystem::path installation_directory();

}  // namespace harlix::app
