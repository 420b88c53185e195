#pragma once
// The two on-disk JSON styles. Every module writes JSON through these, never by hand.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace harlix::util {

using Json = nlohmann::ordered_json;

// Storage documents: one line, ", " between members, ": " after names, ASCII with \u escapes,
// no trailing newline.
std::string to_storage_json(const Json& value);

// Configuration files: indented by two spaces, ASCII with \u escapes.
std::string to_config_json(const Json& value);

// Parses text; throws nlohmann::json::parse_error on malformed input.
Json parse_json(std::string_view text);

// Reads a storage document. A missing, unreadable or malformed file, or one whose top level
// is not an object, reads as an empty object.
Json read_storage_json(const std::filesystem::path& path);

}  // namespace harlix::util
