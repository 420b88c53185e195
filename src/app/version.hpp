/*
 * Holds the application version string that get_version returns.
 */
#pragma once
#include <string>

namespace harlix::app {

inline constexpr const char* kVersion = "0.1.8";

inline std::string get_version() { return kVersion; }

}  // namespace harlix::app
