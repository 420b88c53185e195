#pragma once
// The rules every bucket name and object key passes before a path is built from it. They are
// also the engine's first defence against names that would leave the storage root.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace harlix::storage {

// Name of the system directory in the storage root.
inline constexpr std::string_view SYSTEM_DIR = ".harlix.sys";

// Legacy per-bucket folders; anything below them is never an object.
inline constexpr std::array<std::string_view, 3> INTERNAL_FOLDERS = {".meta", ".versions", ".multipart"};

bool is_internal_folder(std::string_view segment);

// General bucket-name rule, applied by every operation that takes a bucket name. Returns the
// bucket's directory name (lower-cased, so lookups ignore case). Throws StorageError.
std::string normalize_bucket_name(std::string_view bucket);

// The stricter rule applied only when a bucket is created, to the name exactly as given.
// Throws StorageError.
void check_new_bucket_name(std::string_view bucket);

// Object-key rule. Returns the key's segments (the canonical key is them joined with "/").
// Throws StorageError.
std::vector<std::string> parse_object_key(std::string_view key);

// True when an upload id or version id names a single directory or file: not empty, not "." or
// "..", and without "/", a backslash or a NUL character (which would cut the name short at the system
// call and could leave "." or ".." behind).
bool is_plain_name(std::string_view name);

// Segments joined with "/".
std::string join_key(const std::vector<std::string>& segments);

}  // namespace harlix::storage
