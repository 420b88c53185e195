#pragma once
// The request body as signature checks see it: hashed once, kept for the operation. Bodies up
// to BODY_MEMORY_LIMIT stay in memory; larger ones are spooled to a temporary file in the
// storage root's system directory, because the hash is taken before anyone is authenticated.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/http/request.hpp"
#include "s3_api/aws_chunked.hpp"
#include "s3_api/errors.hpp"

namespace harlix::s3_api {

inline constexpr std::size_t BODY_MEMORY_LIMIT = 1024 * 1024;

// The lowercase hexadecimal SHA-256 of the whole request body. The first call reads the body and
// puts a replayable copy in its place (the operation later reads the same bytes from the start);
// later calls return the same digest without reading again. Read failures propagate.
std::string body_sha256(http::Request& request, const std::filesystem::path& spool_dir);

inline constexpr std::string_view CONTENT_SHA256_MISMATCH_MESSAGE =
    "The provided 'x-amz-content-sha256' header does not match what was computed.";

// The body's SHA-256 differs from the digest its signed X-Amz-Content-Sha256 header names:
// XAmzContentSHA256Mismatch (400).
class ContentSha256Mismatch : public S3Error {
public:
    ContentSha256Mismatch() : S3Error("XAmzContentSHA256Mismatch", std::string(CONTENT_SHA256_MISMATCH_MESSAGE), 400) {}
};

// True for a SHA-256 digest written as 64 hexadecimal digits (either letter case).
bool is_hex_sha256(std::string_view text);

// Binds the body to the signed payload hash once a header signature is verified, so that the
// bytes an operation reads are the bytes that were signed:
// - a hexadecimal digest: the body is hashed as it is read, and the read that reaches its end
//   throws ContentSha256Mismatch instead of ending when the digests differ;
// - STREAMING-AWS4-HMAC-SHA256-PAYLOAD[-TRAILER]: the body is replaced by its decoded data, each
//   chunk checked against the chain seeded by `signing` (ChunkSignatureError on the first bad one);
// - anything else (UNSIGNED-PAYLOAD, STREAMING-UNSIGNED-PAYLOAD-TRAILER): unchanged.
// Reads happen later, as the operation streams the body; a body already bound is left as it is,
// so the second verification of a request changes nothing.
void bind_payload(http::Request& request, std::string_view payload_hash, ChunkSigning signing);

}  // namespace harlix::s3_api
