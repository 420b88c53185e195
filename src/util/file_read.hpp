#pragma once
// Whole-file read that tells why it failed, for loaders whose messages depend on the cause
// (missing file, permission denied, anything else).
#include <filesystem>
#include <string>

namespace harlix::util {

// The whole content of `path`. Throws std::system_error carrying the errno of the failing
// call (ENOENT, EACCES, EISDIR, ...).
std::string read_file_or_throw(const std::filesystem::path& path);

}  // namespace harlix::util
