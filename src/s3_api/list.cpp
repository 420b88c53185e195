// Object listings of a bucket (ListObjects versions 1 and 2, HEAD bucket).
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3_api/authz.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/list_paging.hpp"
#include "s3_api/operations.hpp"
#include "s3_api/xml.hpp"
#include "storage/object_store.hpp"
#include "util/encoding.hpp"
#include "util/time.hpp"

namespace harlix::s3_api {

namespace {

constexpr int MAX_KEYS_LIMIT = 1000;
constexpr int DEFAULT_PAGE_SIZE = 100;
// With a delimiter one page of M entries is filled from a window of this many times M keys.
constexpr int DELIMITER_WINDOW_FACTOR = 10;

// A non-negative decimal integer, or nothing. Values too large for an int count as the limit.
std::optional<int> parse_count(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return MAX_KEYS_LIMIT;
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int page_size_setting(const Api& api) {
    auto configured = parse_count(api.setting("UI_PAGE_SIZE"));
    return configured ? *configured : DEFAULT_PAGE_SIZE;
}

// The query value when present and not empty.
std::optional<std::string> nonempty_query(const Request& request, std::string_view name) {
    auto value = request.query_value(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

XmlElement& add_contents(XmlElement& root, const storage::ObjectMeta& object, bool with_storage_class) {
    auto& contents = root.add("Contents");
    contents.add("Key", object.key);
    contents.add("LastModified", util::iso_offset(object.last_modified));
    contents.add("ETag", quoted_etag(object.etag));
    contents.add("Size", std::to_string(object.size));
    if (with_storage_class) contents.add("StorageClass", "STANDARD");
    return contents;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
        unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;       // no overlong forms
            else if (c == 0xED) high = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            else if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (i + length > n) return false;
        if (byte(i + 1) < low || byte(i + 1) > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
        i += length;
    }
    return true;
}

std::string encode_continuation_token(std::string_view marker) { return util::base64url_encode(marker, true); }

std::string decode_continuation_token(std::string_view token) {
    // Tokens are written padded; one that is not whole base64url, or not UTF-8 text underneath,
    // is taken as a plain key.
    if (token.size() % 4 != 0) return std::string(token);
    auto decoded = util::base64url_decode(token);
    if (!decoded || !is_valid_utf8(*decoded)) return std::string(token);
    return *decoded;
}

std::optional<std::string> common_prefix_of(std::string_view key, std::string_view prefix, std::string_view delimiter) {
    if (delimiter.empty() || !key.starts_with(prefix)) return std::nullopt;
    auto rest = key.substr(prefix.size());
    auto at = rest.find(delimiter);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(key.substr(0, prefix.size() + at + delimiter.size()));
}

std::string resume_token(std::string_view marker, std::string_view prefix, std::string_view delimiter) {
    auto common = common_prefix_of(marker, prefix, delimiter);
    if (!common || *common != marker) return std::string(marker);
    // The marker is a common prefix that an earlier page ended with: resume after every key
    // under it. Keys are UTF-8 text, which never holds the byte 0xFF, so every such key sorts
    // before this token and every later key after it.
    return std::string(marker) + '\xFF';
}

DelimitedPage page_with_delimiter(const std::vector<storage::ObjectMeta>& window, bool window_truncated,
                                  std::string_view prefix, std::string_view delimiter, std::size_t max_entries) {
    DelimitedPage page;
    std::size_t entries = 0;
    std::optional<std::string> last_common;
    std::optional<std::string> last_entry;  // the key or common prefix of the page's last entry
    for (const auto& object : window) {
        auto common = common_prefix_of(object.key, prefix, delimiter);
        // Keys under one common prefix are adjacent in key order, so a repeat can only follow
        // its own first occurrence.
        if (common && common == last_common) continue;
        if (entries == max_entries) {
            page.is_truncated = true;  // one entry more than the page holds
            page.next_marker = last_entry;
            break;
        }
        ++entries;
        if (common) {
            page.common_prefixes.push_back(*common);
            last_common = common;
            last_entry = std::move(common);
        } else {
            page.objects.push_back(object);
            last_entry = object.key;
        }
    }
    if (!page.is_truncated && window_truncated) {
        page.is_truncated = true;
        page.next_marker = last_entry;
    }
    std::sort(page.common_prefixes.begin(), page.common_prefixes.end());
    return page;
}

Response list_objects(Api& api, Request& request, const std::string& bucket) {
    Access access = _principal_or_anonymous(api, request, "list", bucket);
    if (!access.allowed()) return std::move(*access.denied);

    const bool version2 = request.query_value("list-type") == "2";
    const std::string prefix = request.query_value("prefix").value_or("");
    const std::string delimiter = request.query_value("delimiter").value_or("");

    int max_keys = page_size_setting(api);
    if (auto given = request.query_value("max-keys")) {
        auto parsed = parse_count(*given);
        if (!parsed) throw S3Error("InvalidArgument", "max-keys must be a non-negative integer");
        max_keys = *parsed;
    }
    max_keys = std::min(max_keys, MAX_KEYS_LIMIT);

    const auto continuation_token = nonempty_query(request, "continuation-token");
    const auto start_after = nonempty_query(request, "start-after");
    const auto marker_param = request.query_value("marker");
    std::string start_marker;
    if (version2) start_marker = continuation_token ? decode_continuation_token(*continuation_token)
                                                    : start_after.value_or("");
    else start_marker = marker_param.value_or("");

    storage::ListObjectsOptions options;
    options.max_keys = delimiter.empty() ? max_keys : DELIMITER_WINDOW_FACTOR * max_keys;
    if (!start_marker.empty()) options.continuation_token = resume_token(start_marker, prefix, delimiter);
    if (!prefix.empty()) options.prefix = prefix;

    storage::ListObjectsResult listed;
    try {
        listed = api._storage().list_objects(bucket, options);
    } catch (const storage::StorageError& e) {
        throw S3Error("NoSuchBucket", e.what());
    }

    DelimitedPage page;
    if (delimiter.empty()) {
        page.objects = std::move(listed.objects);
        page.is_truncated = listed.is_truncated;
        if (page.is_truncated && !page.objects.empty()) page.next_marker = page.objects.back().key;
    } else {
        page = page_with_delimiter(listed.objects, listed.is_truncated, prefix, delimiter,
                                   static_cast<std::size_t>(max_keys));
    }

    XmlElement root("ListBucketResult");
    root.add("Name", bucket);
    root.add("Prefix", prefix);
    if (version2) {
        root.add("MaxKeys", std::to_string(max_keys));
        root.add("KeyCount", std::to_string(page.objects.size() + page.common_prefixes.size()));
        root.add("IsTruncated", xml_bool(page.is_truncated));
        if (!delimiter.empty()) root.add("Delimiter", delimiter);
        if (continuation_token) root.add("ContinuationToken", *continuation_token);
        if (start_after) root.add("StartAfter", *start_after);
        if (page.is_truncated && page.next_marker)
            root.add("NextContinuationToken", encode_continuation_token(*page.next_marker));
    } else {
        root.add("Marker", marker_param.value_or(""));
        root.add("MaxKeys", std::to_string(max_keys));
        root.add("IsTruncated", xml_bool(page.is_truncated));
        if (!delimiter.empty()) root.add("Delimiter", delimiter);
        if (page.is_truncated && !delimiter.empty() && page.next_marker) root.add("NextMarker", *page.next_marker);
    }
    for (const auto& object : page.objects) add_contents(root, object, version2);
    for (const auto& common : page.common_prefixes) root.add("CommonPrefixes").add("Prefix", common);
    return _xml_response(root);
}

}  // namespace harlix::s3_api
