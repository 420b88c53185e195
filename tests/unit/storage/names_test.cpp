/*
 * Checks the three name rules table by table: the general bucket-name rule behind
 * normalize_bucket_name, the stricter rule check_new_bucket_name applies to new buckets, and the
 * object-key rule of parse_object_key. Each row pairs an input with the exact StorageError message
 * it must raise, or an empty string when it must pass. Any change of wording, or of the order in
 * which checks fire, therefore shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/errors.hpp"
#include "storage/names.hpp"

using namespace harlix::storage;

namespace {

// The message of the StorageError that `f` throws, or "" when it throws none.
template <class F>
std::string storage_error_of(F&& f) {
    // Only StorageError is caught; any other exception leaves the helper and fails the test
    // instead of reading as acceptance.
    try {
        f();
    } catch (const StorageError& e) {
        return e.what();
    }
    return "";
}

struct NameCase {
    std::string name;
    std::string error;  // "" = accepted
};

}  // namespace

TEST(BucketNameRule, GeneralRuleTable) {
    const NameCase cases[] = {
        {"", "Bucket name required"},
        {"ab", "Bucket name must be between 3 and 63 characters"},
        {std::string(64, 'a'), "Bucket name must be between 3 and 63 characters"},
        {"-abc", "Bucket name cannot start or end with a hyphen"},
        {"abc-", "Bucket name cannot start or end with a hyphen"},
        {"a..b", "Bucket name cannot contain consecutive periods"},
        {"xn--abc", "Bucket name cannot start with 'xn--'"},
        {"1234.1.1.1", "Bucket name cannot be formatted like an IP address"},
        {"192.168.0.1", "Bucket name cannot be formatted like an IP address"},
        {"a_b", "Bucket name can contain lowercase letters, numbers, dots, and hyphens"},
        {".abc", "Bucket name can contain lowercase letters, numbers, dots, and hyphens"},
        {"abc.", "Bucket name can contain lowercase letters, numbers, dots, and hyphens"},
        {"a/b", "Bucket name can contain lowercase letters, numbers, dots, and hyphens"},
        {"\xc3\xa4\xc3\xa4", "Bucket name must be between 3 and 63 characters"},  // two characters, four bytes
        {"abc", ""},
        {std::string(63, 'a'), ""},
        {"my-bucket.v2", ""},
        {"1.2.3", ""},
        {"MyBucket", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storage_error_of([&] { normalize_bucket_name(c.name); }), c.error) << "name: " << c.name;
    }
    // Acceptance is not the whole result: the normalized form folds case, so MyBucket and mybucket
    // lead to the same name.
    EXPECT_EQ(normalize_bucket_name("MyBucket"), "mybucket");
}

// Unlike the general rule, this one refuses mixed case instead of folding it. It does not check
// the xn-- prefix or four-digit groups, so a caller needing both must apply both rules.
TEST(BucketNameRule, CreationRuleTable) {
    const std::string pattern =
        "Bucket name must consist of lowercase letters, numbers, periods, and hyphens, and must start and end "
        "with a letter or number";
    const NameCase cases[] = {
        {"ab", "Bucket name must be between 3 and 63 characters"},
        {std::string(64, 'a'), "Bucket name must be between 3 and 63 characters"},
        {"-ab", pattern},
        {"ab-", pattern},
        {"MyBucket", pattern},
        {"a_b", pattern},
        {"a..b", "Bucket name must not contain consecutive periods"},
        {"192.168.0.1", "Bucket name must not be formatted as an IP address"},
        {"1234.1.1.1", ""},  // runs of more than three digits pass here, the general rule refuses it
        {"xn--abc", ""},
        {"abc", ""},
        {"a.b-c", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storage_error_of([&] { check_new_bucket_name(c.name); }), c.error) << "name: " << c.name;
    }
}

// The 1024 limit is in bytes: 1025 one-byte characters fail, while 300 three-byte characters, 900
// bytes, pass. Reserved prefixes match only at the start and case-sensitively, so .Meta/x and
// x/.meta pass. Only whole segments equal to . or .. count, so ..a/b.. passes. A backslash is
// refused only as the first character.
TEST(ObjectKeyRule, KeyTable) {
    const std::string three_byte = "\xe2\x82\xac";  // the euro sign
    std::string nine_hundred;
    for (int i = 0; i < 300; ++i) nine_hundred += three_byte;
    const NameCase cases[] = {
        {"", "Object key required"},
        {std::string(1024, 'k'), ""},
        {std::string(1025, 'k'), "Object key exceeds maximum length of 1024 bytes"},
        {nine_hundred, ""},
        {std::string("a\0b", 3), "Object key contains null bytes"},
        {"/a", "Object key cannot start with a slash"},
        {"\\a", "Object key cannot start with a slash"},
        {"caf\xc3\xa9", ""},                                              // precomposed e-acute
        {"cafe\xcc\x81", "Object key must use normalized Unicode"},        // e + combining accent
        {"bad\xff", "Object key must use normalized Unicode"},             // not UTF-8 at all
        {"docs/../a", "Object key contains parent directory references"},
        {"..", "Object key contains parent directory references"},
        {"../etc/passwd", "Object key contains parent directory references"},
        {"a//..", "Object key contains parent directory references"},      // ".." is looked for first
        {"docs/", "Object key contains invalid segments"},
        {"docs//a", "Object key contains invalid segments"},
        {"a/./b", "Object key contains invalid segments"},
        {"./a", "Object key contains invalid segments"},
        {".", "Object key contains invalid segments"},
        {"a\tb", "Object key contains control characters"},
        {"a/b\x1f", "Object key contains control characters"},
        {".meta/x", "Object key uses a reserved prefix"},
        {".versions/x", "Object key uses a reserved prefix"},
        {".multipart", "Object key uses a reserved prefix"},
        {".harlix.sys", "Object key uses a reserved prefix"},
        {".harlix.sys/tmp/x", "Object key uses a reserved prefix"},
        {".Meta/x", ""},
        {"x/.meta", ""},
        {"con", ""},
        {"a:b", ""},
        {"a\\b", ""},
        {"trailing.", ""},
        {"..a/b..", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storage_error_of([&] { parse_object_key(c.name); }), c.error) << "key: " << c.name;
    }
}

// Segments are the parts between slashes, in order, and join_key puts them back into the same
// text.
TEST(ObjectKeyRule, SegmentsAndCanonicalText) {
    auto segments = parse_object_key("photos/2024/a.jpg");
    EXPECT_EQ(segments, (std::vector<std::string>{"photos", "2024", "a.jpg"}));
    EXPECT_EQ(join_key(segments), "photos/2024/a.jpg");
}
