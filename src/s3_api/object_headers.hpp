#pragma once
// What object writes and reads share with the multipart operations: user metadata from
// x-amz-meta- headers, the rule that refuses script-capable content types, the headers of a GET
// or HEAD answer, and single byte ranges.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/http/request.hpp"
#include "app/http/response.hpp"
#include "storage/records.hpp"
#include "util/time.hpp"

namespace harlix::s3_api {

// Content types that browsers would run scripts from.
inline constexpr std::array<std::string_view, 8> DANGEROUS_CONTENT_TYPES = {
    "text/html",        "application/xhtml+xml", "application/javascript",  "text/javascript",
    "application/x-javascript", "text/ecmascript", "application/ecmascript", "image/svg+xml",
};

// The user metadata of a request: one entry per x-amz-meta- header, named in the capitalised
// form (x-amz-meta-content_owner gives Content-Owner). Nothing when there is none.
std::optional<storage::Metadata> _extract_request_metadata(const http::Request& request);

// A header name in the capitalised form: "_" becomes "-", each run of letters starts with a
// capital and goes on in lower case ("content-OWNER" -> "Content-Owner", "a1b" -> "A1B").
std::string capitalised_header_name(std::string_view name);

// Nothing when the content type may be stored under this key, else the refusal message.
std::optional<std::string> _validate_content_type(std::string_view object_key,
                                                  std::optional<std::string_view> content_type);

// The media type served for a key: guessed from its extension, else application/octet-stream.
std::string media_type_for_key(std::string_view key);

// What a read answer says about the object file; absent for an encrypted object.
struct ObjectFileStatus {
    std::uint64_t size = 0;
    util::SystemTime modified;
};

// Content-Length and Last-Modified from the file status (when given), the quoted ETag,
// Accept-Ranges: bytes, and one X-Amz-Meta-NAME header per metadata entry, reserved and
// encryption entries included.
void _apply_object_headers(http::Response& answer, const std::optional<ObjectFileStatus>& status,
                           const storage::Metadata& metadata, std::string_view etag);

// ---- byte ranges

// How a GET answers a Range header for an object of a given size.
struct RangeAnswer {
    enum class Kind { whole, partial, unsatisfiable };
    Kind kind = Kind::whole;
    std::uint64_t offset = 0;  // partial only
    std::uint64_t length = 0;  // partial only
};

// Range absent, malformed, in another unit or naming more than one range: the whole object.
// One byte range ("bytes=A-B", "bytes=A-", "bytes=-N"): the bytes it names, the end clamped to
// the object; unsatisfiable when it starts at or past the end or asks for a suffix of 0 bytes.
RangeAnswer evaluate_range(std::optional<std::string_view> range, std::uint64_t size);

// "bytes A-B/SIZE" for a partial answer.
std::string content_range(const RangeAnswer& range, std::uint64_t size);

// If-Range: whether the validator still names the current object (the quoted ETag, or exactly
// its Last-Modified date). A Range whose If-Range no longer matches is ignored.
bool if_range_matches(std::string_view validator, std::string_view etag, std::optional<util::SystemTime> modified);

}  // namespace harlix::s3_api
