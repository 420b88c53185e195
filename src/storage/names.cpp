/*
 * Checks bucket names and object keys against the storage rules and returns the forms that paths
 * are built from. normalize_bucket_name lower-cases a name and returns it as the bucket's
 * directory name. check_new_bucket_name applies a stricter test to the raw name and returns
 * nothing. parse_object_key checks a whole key, then splits it into '/'-separated segments, and
 * join_key joins such segments back into the key. Every failed check throws StorageError with a
 * message naming the rule that was broken.
 */
#include "storage/names.hpp"

#include <cstdlib>
#include <memory>
#include <utf8proc.h>

#include "storage/errors.hpp"
#include "util/encoding.hpp"

namespace harlix::storage {
namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length in characters (code points), as people count a name, not in bytes.
std::size_t char_count(std::string_view text) {
    // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so "é" stored as C3 A9 counts
    // once and "abc" counts three times.
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// letter-or-digit, then `min_middle` or more of [a-z0-9.-], then letter-or-digit.
bool matches_name_pattern(std::string_view name, std::size_t min_middle) {
    // Sizes here are bytes. With min_middle 1 the shortest match is three bytes, such as "a-b",
    // and with 0 "ab" already passes. This check also keeps the substr below in range.
    if (name.size() < 2 + min_middle) return false;
    if (!is_lower_alnum(name.front()) || !is_lower_alnum(name.back())) return false;
    for (char c : name.substr(1, name.size() - 2))
        if (!is_lower_alnum(c) && c != '.' && c != '-') return false;
    return true;
}

// Four runs of decimal digits joined by "."; each run `min_run` to `max_run` digits long.
bool looks_like_ip(std::string_view name, std::size_t min_run, std::size_t max_run) {
    int runs = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t run = 0;
        while (pos < name.size() && is_digit(name[pos])) ++pos, ++run;
        if (run < min_run || run > max_run) return false;
        ++runs;
        if (pos == name.size()) return runs == 4;
        if (name[pos] != '.' || runs == 4) return false;
        ++pos;
    }
}

// True when `key` is valid UTF-8 already in normalisation form NFC.
bool is_nfc(std::string_view key) {
    // utf8proc_NFC reads a NUL-terminated string, so the view is copied into one. Callers must
    // reject embedded NUL bytes first, as parse_object_key does.
    std::string terminated(key);
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> nfc(
        utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(terminated.c_str())), &std::free);
    if (!nfc) return false;  // not valid UTF-8: it has no normal form
    // Equal bytes mean normalising changed nothing. A decomposed "e" followed by a combining
    // accent differs from its composed form, so it is refused.
    return terminated == reinterpret_cast<const char*>(nfc.get());
}

}  // namespace

bool is_internal_folder(std::string_view segment) {
    for (auto folder : INTERNAL_FOLDERS)
        if (segment == folder) return true;
    return false;
}

std::string normalize_bucket_name(std::string_view bucket) {
    if (bucket.empty()) throw StorageError("Bucket name required");
    std::string name = util::ascii_lower(bucket);
    // This counts characters after lower-casing. A name made of non-ASCII characters can pass here
    // and still fail the pattern below, which tests bytes.
    std::size_t length = char_count(name);
    if (length < 3 || length > 63) throw StorageError("Bucket name must be between 3 and 63 characters");
    if (name.front() == '-' || name.back() == '-')
        throw StorageError("Bucket name cannot start or end with a hyphen");
    if (name.find("..") != std::string::npos) throw StorageError("Bucket name cannot contain consecutive periods");
    if (name.starts_with("xn--")) throw StorageError("Bucket name cannot start with 'xn--'");
    if (looks_like_ip(name, 1, std::string::npos))
        throw StorageError("Bucket name cannot be formatted like an IP address");
    if (!matches_name_pattern(name, 1))
        throw StorageError("Bucket name can contain lowercase letters, numbers, dots, and hyphens");
    return name;
}

// Works on the name exactly as given, so an upper-case letter fails the pattern here even though
// normalize_bucket_name would lower-case it.
void check_new_bucket_name(std::string_view bucket) {
    std::size_t length = char_count(bucket);
    if (length < 3 || length > 63) throw StorageError("Bucket name must be between 3 and 63 characters");
    if (!matches_name_pattern(bucket, 0))
        throw StorageError(
            "Bucket name must consist of lowercase letters, numbers, periods, and hyphens, and must "
            "start and end with a letter or number");
    if (bucket.find("..") != std::string_view::npos)
        throw StorageError("Bucket name must not contain consecutive periods");
    if (looks_like_ip(bucket, 1, 3)) throw StorageError("Bucket name must not be formatted as an IP address");
}

std::vector<std::string> parse_object_key(std::string_view key) {
    if (key.empty()) throw StorageError("Object key required");
    if (key.size() > 1024) throw StorageError("Object key exceeds maximum length of 1024 bytes");
    // This is checked before is_nfc, which reads the key as a NUL-terminated string.
    if (key.find('\0') != std::string_view::npos) throw StorageError("Object key contains null bytes");
    if (key.front() == '/' || key.front() == '\\') throw StorageError("Object key cannot start with a slash");
    if (!is_nfc(key)) throw StorageError("Object key must use normalized Unicode");

    std::vector<std::string> segments;
    // Splits at every '/'. "a/b/c" gives three segments, while "a//b" and "a/" each give an empty
    // one, which is refused below. The loop always adds at least one segment, so front() has an
    // element.
    for (std::size_t start = 0;;) {
        std::size_t slash = key.find('/', start);
        segments.emplace_back(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // ".." is searched for across all segments first, so it gets its own message even when an
    // earlier segment is empty or ".".
    for (const auto& segment : segments)
        if (segment == "..") throw StorageError("Object key contains parent directory references");
    for (const auto& segment : segments) {
        if (segment.empty() || segment == ".") throw StorageError("Object key contains invalid segments");
        for (unsigned char c : segment)
            if (c < 0x20) throw StorageError("Object key contains control characters");
    }
    const std::string& first = segments.front();
    // Only the first segment is compared, so "docs/.meta" is accepted while ".meta/x" and
    // ".harlix.sys/x" are refused.
    if (is_internal_folder(first) || first == SYSTEM_DIR) throw StorageError("Object key uses a reserved prefix");
    return segments;
}

bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The view is built with an explicit length of 3 so that the NUL is part of the set; a plain
    // literal would end at it.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string join_key(const std::vector<std::string>& segments) {
    std::string key;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) key += '/';
        key += segments[i];
    }
    return key;
}

}  // namespace harlix::storage
