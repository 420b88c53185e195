#pragma once
// The request body as signature checks see it: hashed once, kept for the operation. Bodies up
// to BODY_MEMORY_LIMIT stay in memory; larger ones are spooled to a temporary file in the
// storage root's system directory, because the hash is taken before anyone is authenticated.
#include <cstddef>
#include <filesystem>
#include <string>

#include "app/http/request.hpp"

namespace harlix::s3_api {

inline constexpr std::size_t BODY_MEMORY_LIMIT = 1024 * 1024;

// The lowercase hexadecimal SHA-256 of the whole request body. The first call reads the body and
// puts a replayable copy in its place (the operation later reads the same bytes from the start);
// later calls return the same digest without reading again. Read failures propagate.
std::string body_sha256(http::Request& request, const std::filesystem::path& spool_dir);

}  // namespace harlix::s3_api
