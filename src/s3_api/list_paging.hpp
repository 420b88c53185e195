#pragma once
// The paging rules of object listings, apart from the request so they can be checked alone.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records.hpp"

namespace harlix::s3_api {

// One page of a listing: its objects in key order, its common prefixes in ascending order,
// whether more follows, and the marker the next page starts after (a key, or a common prefix
// that this page ended with).
struct DelimitedPage {
    std::vector<storage::ObjectMeta> objects;
    std::vector<std::string> common_prefixes;
    bool is_truncated = false;
    std::optional<std::string> next_marker;
};

// The common prefix a key falls under: `prefix`, the rest of the key up to the first
// `delimiter`, and the delimiter. Nothing when the key does not start with `prefix` or the rest
// holds no delimiter (or the delimiter is empty).
std::optional<std::string> common_prefix_of(std::string_view key, std::string_view prefix, std::string_view delimiter);

// Fills a page of at most `max_entries` entries (objects plus common prefixes) from a window of
// keys read in key order. Every common prefix is counted once. When the page ends with a common
// prefix, that prefix is the next marker; resume_token turns it into a position after every key
// under it, so no entry is ever repeated on a later page.
DelimitedPage page_with_delimiter(const std::vector<storage::ObjectMeta>& window, bool window_truncated,
                                  std::string_view prefix, std::string_view delimiter, std::size_t max_entries);

// The storage continuation token for a start marker: the marker itself, or, when the marker is
// a common prefix under `prefix` and `delimiter`, a position after every key that begins with it.
std::string resume_token(std::string_view marker, std::string_view prefix, std::string_view delimiter);

// Version 2 continuation tokens: the marker as UTF-8, base64url with padding. A token that is
// not valid base64url, or not UTF-8 text underneath, is taken as the marker itself.
std::string encode_continuation_token(std::string_view marker);
std::string decode_continuation_token(std::string_view token);

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace harlix::s3_api
