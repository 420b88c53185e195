/*
 * Turns request headers into stored user metadata, refuses script-capable content types unless the
 * key's extension fits, writes the headers of read answers, and evaluates a single byte Range. The
 * order of use is shown in get_object: if_range_matches decides whether the Range counts,
 * evaluate_range turns it into an offset and length, and content_range formats that result for a
 * partial answer only. Range numbers go through a local digit parser that saturates instead of
 * overflowing, so huge positions end up in the clamped or unsatisfiable cases.
 */
#include "s3_api/object_headers.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "util/encoding.hpp"
#include "util/mime.hpp"

namespace harlix::s3_api {
namespace {

// Matched without regard to case; a header that is exactly this prefix is skipped, so no entry
// gets an empty name.
constexpr std::string_view META_PREFIX = "x-amz-meta-";

// Extensions that may carry a script-capable type, each with the only such type it may carry.
constexpr std::pair<std::string_view, std::string_view> SCRIPT_EXTENSIONS[] = {
    {".svg", "image/svg+xml"},     {".html", "text/html"},           {".htm", "text/html"},
    {".xhtml", "application/xhtml+xml"}, {".js", "application/javascript"}, {".mjs", "application/javascript"},
};

bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// A run of ASCII digits as a number; nothing when empty or not digits. Values past the
// largest number saturate (every such position lies beyond any object).
std::optional<std::uint64_t> parse_position(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so value * 10 + digit can never wrap.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            value = std::numeric_limits<std::uint64_t>::max();
        else
            value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string capitalised_header_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // A letter starts a new capital unless the previous character was a letter, so "my_KEY2x"
    // gives "My-Key2X".
    bool after_letter = false;
    for (char c : name) {
        if (c == '_') c = '-';
        if (is_letter(c)) {
            out.push_back(static_cast<char>(after_letter ? std::tolower(static_cast<unsigned char>(c))
                                                         : std::toupper(static_cast<unsigned char>(c))));
            after_letter = true;
        } else {
            out.push_back(c);
            after_letter = false;
        }
    }
    return out;
}

std::optional<storage::Metadata> _extract_request_metadata(const http::Request& request) {
    storage::Metadata metadata;
    for (const auto& [name, value] : request.headers) {
        // Only the part after the prefix is renamed.
        if (name.size() <= META_PREFIX.size() || !util::iequals(name.substr(0, META_PREFIX.size()), META_PREFIX))
            continue;
        // Different spellings that capitalise alike, such as x-amz-meta-a_b and x-amz-meta-a-b,
        // land on the same entry and are joined below in header order.
        std::string entry = capitalised_header_name(std::string_view(name).substr(META_PREFIX.size()));
        // A header sent twice reaches the handler as one field, its values joined by commas.
        if (const std::string* earlier = metadata.find(entry))
            metadata.set(entry, *earlier + "," + value);
        else
            metadata.set(entry, value);
    }
    if (metadata.empty()) return std::nullopt;
    return metadata;
}

std::optional<std::string> _validate_content_type(std::string_view object_key,
                                                  std::optional<std::string_view> content_type) {
    if (!content_type || content_type->empty()) return std::nullopt;
    // Only the media type before any ';' parameters is compared, trimmed and lower-cased, so
    // "Text/HTML; charset=utf-8" is tested as "text/html".
    std::string base = util::ascii_lower(util::trim(content_type->substr(0, content_type->find(';'))));
    if (std::find(DANGEROUS_CONTENT_TYPES.begin(), DANGEROUS_CONTENT_TYPES.end(), base) ==
        DANGEROUS_CONTENT_TYPES.end())
        return std::nullopt;
    // The extension runs from the last dot in the whole key and is lower-cased, so "Page.HTML" may
    // carry text/html, while "page.svg" sent as text/html is refused because .svg allows only
    // image/svg+xml.
    if (auto dot = object_key.rfind('.'); dot != std::string_view::npos) {
        std::string extension = util::ascii_lower(object_key.substr(dot));
        for (const auto& [ext, allowed] : SCRIPT_EXTENSIONS)
            if (ext == extension && allowed == base) return std::nullopt;
    }
    // The message quotes the content type as sent, parameters included.
    return "Content-Type '" + std::string(*content_type) + "' is potentially dangerous and not allowed for object key '" +
           std::string(object_key) + "'. Use a safe Content-Type or rename the file with an appropriate extension.";
}

std::string media_type_for_key(std::string_view key) {
    return util::guess_mime_type(key).value_or("application/octet-stream");
}

void _apply_object_headers(http::Response& answer, const std::optional<ObjectFileStatus>& status,
                           const storage::Metadata& metadata, std::string_view etag) {
    if (status) {
        answer.headers.set("Content-Length", std::to_string(status->size));
        answer.headers.set("Last-Modified", util::http_date(status->modified));
    }
    // The metadata headers use add while the fixed headers use set; a caller may still overwrite
    // Content-Length afterwards, as get_object does for a partial answer.
    answer.headers.set("ETag", "\"" + std::string(etag) + "\"");
    answer.headers.set("Accept-Ranges", "bytes");
    for (const auto& [name, value] : metadata) answer.headers.add("X-Amz-Meta-" + name, value);
}

RangeAnswer evaluate_range(std::optional<std::string_view> range, std::uint64_t size) {
    RangeAnswer whole;
    if (!range) return whole;
    std::string_view text = util::trim(*range);
    auto eq = text.find('=');
    // The unit must be "bytes" (any case, spaces allowed around it); any other unit, or a header
    // without '=', is served whole rather than refused.
    if (eq == std::string_view::npos || !util::iequals(util::trim(text.substr(0, eq)), "bytes")) return whole;
    std::string_view range_text = util::trim(text.substr(eq + 1));
    if (range_text.find(',') != std::string_view::npos) return whole;  // several ranges: not served as parts
    auto dash = range_text.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view first_text = util::trim(range_text.substr(0, dash));
    std::string_view last_text = util::trim(range_text.substr(dash + 1));

    RangeAnswer answer;
    if (first_text.empty()) {  // the last N bytes
        auto suffix = parse_position(last_text);
        if (!suffix) return whole;
        // A suffix of zero bytes, or any suffix of an empty object, names no bytes.
        if (*suffix == 0 || size == 0) return RangeAnswer{RangeAnswer::Kind::unsatisfiable};
        // Example: "bytes=-500" on 300 bytes clamps to length 300 at offset 0; "bytes=-100" gives
        // offset 200, length 100.
        answer.length = std::min(*suffix, size);
        answer.offset = size - answer.length;
    } else {
        auto first = parse_position(first_text);
        if (!first) return whole;
        // An open end ("bytes=100-") runs to the end of the object.
        std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
        if (!last_text.empty()) {
            auto parsed = parse_position(last_text);
            if (!parsed || *parsed < *first) return whole;  // not a valid range: ignored
            last = *parsed;
        }
        // This also makes every first-byte range on an empty object unsatisfiable, which keeps
        // size - 1 below from wrapping.
        if (*first >= size) return RangeAnswer{RangeAnswer::Kind::unsatisfiable};
        answer.offset = *first;
        // Example: "bytes=100-" on 300 bytes gives min(max, 299) - 100 + 1 = 200 bytes from offset
        // 100; "bytes=0-0" gives one byte.
        answer.length = std::min(last, size - 1) - *first + 1;
    }
    answer.kind = RangeAnswer::Kind::partial;
    return answer;
}

std::string content_range(const RangeAnswer& range, std::uint64_t size) {
    // Needs length of at least one, which evaluate_range guarantees for partial; offset 100,
    // length 200, size 300 gives "bytes 100-299/300".
    return "bytes " + std::to_string(range.offset) + "-" + std::to_string(range.offset + range.length - 1) + "/" +
           std::to_string(size);
}

bool if_range_matches(std::string_view validator, std::string_view etag, std::optional<util::SystemTime> modified) {
    validator = util::trim(validator);
    if (validator.starts_with("W/")) return false;  // weak validators never match for ranges
    // A strong validator must equal the quoted ETag exactly.
    if (validator.starts_with("\"")) return validator == "\"" + std::string(etag) + "\"";
    // A date must match the formatted Last-Modified string character for character; without a
    // modification time (an encrypted object) a date never matches, so the Range is ignored.
    return modified && validator == util::http_date(*modified);
}

}  // namespace harlix::s3_api
