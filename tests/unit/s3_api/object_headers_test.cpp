// User metadata naming, the content-type rule, byte ranges and If-Range.
#include <gtest/gtest.h>

#include "s3_api/object_headers.hpp"
#include "test_support.hpp"

namespace harlix::s3_test {
namespace {

using namespace s3_api;

// Only headers with the x-amz-meta- prefix, in any case and with a non-empty suffix, become
// metadata. In the suffix, underscores become hyphens, each letter that follows a non-letter is
// uppercased and the others lowercased: "a1b2" becomes "A1B2" and "CONTENT-OWNER" becomes
// "Content-Owner". x-amz-metadata-directive and Content-Type are not taken.
TEST(ObjectHeaders, MetadataNamesTakeTheCapitalisedForm) {
    auto request = make_request("PUT", "/b/k",
                                {{"x-amz-meta-color", "blue"},
                                 {"X-AMZ-META-CONTENT-OWNER", "Ann Lee"},
                                 {"x-amz-meta-with_underscore", "u"},
                                 {"x-amz-meta-a1b2", "digits"},
                                 {"x-amz-meta-", "prefix only"},
                                 {"x-amz-metadata-directive", "REPLACE"},
                                 {"Content-Type", "text/plain"}});
    auto metadata = _extract_request_metadata(request);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(*metadata, (storage::Metadata{{"Color", "blue"},
                                            {"Content-Owner", "Ann Lee"},
                                            {"With-Underscore", "u"},
                                            {"A1B2", "digits"}}));
    // With no metadata headers the result holds no value, rather than an empty map.
    EXPECT_FALSE(_extract_request_metadata(make_request("PUT", "/b/k", {{"Content-Type", "text/plain"}})));
}

// HTML, JavaScript, SVG and XHTML types are accepted only on keys whose extension matches them.
// Extension and type are compared without regard to case, and the type is trimmed and its
// parameters ignored. For .js, application/javascript passes but text/javascript does not. Keys
// without an extension are refused, including "old.site/index", whose only dot is in a directory
// name. Absent, empty and other types pass in these cases.
TEST(ObjectHeaders, ContentTypeRule) {
    struct Case {
        const char* key;
        std::optional<std::string_view> type;
        bool accepted;
    };
    const Case cases[] = {
        {"index.html", "text/html; charset=utf-8", true},
        {"notes.txt", "text/html; charset=utf-8", false},
        {"app.js", "text/javascript", false},
        {"app.js", "application/javascript", true},
        {"mod.MJS", " Application/JavaScript ", true},
        {"image.svg", "image/svg+xml", true},
        {"image.png", "image/svg+xml", false},
        {"page.xhtml", "application/xhtml+xml", true},
        {"page.htm", "text/html", true},
        {"a.html", "text/plain", true},
        {"old.site/index", "text/html", false},
        {"noext", "TEXT/HTML", false},
        {"x.bin", "application/octet-stream", true},
        {"x.html", std::nullopt, true},
        {"x.txt", "", true},
    };
    // A returned value is the refusal message; no value means the type is accepted.
    for (const auto& c : cases)
        EXPECT_EQ(!_validate_content_type(c.key, c.type).has_value(), c.accepted)
            << c.key << " " << c.type.value_or("(none)");
    // The refusal message quotes both the type as it was sent and the key.
    EXPECT_EQ(_validate_content_type("notes.txt", "text/html; charset=utf-8"),
              "Content-Type 'text/html; charset=utf-8' is potentially dangerous and not allowed for object key "
              "'notes.txt'. Use a safe Content-Type or rename the file with an appropriate extension.");
}

// evaluate_range takes a single bytes= range and an object size. A last byte past the object is
// clamped, and a suffix counts back from the end, capped at the whole object. Spaces and case in
// the unit are tolerated, and numbers too large for 64 bits are handled without error. A first
// byte at or past the size, a zero suffix, or any range on an empty object is unsatisfiable.
// Multiple, reversed or unparseable ranges fall back to the whole object.
TEST(ObjectHeaders, SingleByteRanges) {
    using Kind = RangeAnswer::Kind;
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t size;
        Kind kind;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    // Length is last - first + 1 after clamping: "bytes=90-200" of 100 gives offset 90 and length
    // 99 - 90 + 1 = 10. "bytes=-30" gives offset 100 - 30 = 70 and length 30.
    const Case cases[] = {
        {std::nullopt, 100, Kind::whole},
        {"bytes=0-9", 100, Kind::partial, 0, 10},
        {"bytes=90-200", 100, Kind::partial, 90, 10},    // end clamped to the object
        {"bytes=99-99", 100, Kind::partial, 99, 1},
        {"bytes=10-", 100, Kind::partial, 10, 90},        // open-ended
        {"bytes=-30", 100, Kind::partial, 70, 30},        // suffix
        {"bytes=-500", 100, Kind::partial, 0, 100},       // suffix longer than the object
        {"Bytes = 5 - 6", 100, Kind::partial, 5, 2},
        {"bytes=0-99999999999999999999999", 100, Kind::partial, 0, 100},
        {"bytes=100-", 100, Kind::unsatisfiable},
        {"bytes=100-200", 100, Kind::unsatisfiable},
        {"bytes=99999999999999999999999-", 100, Kind::unsatisfiable},
        {"bytes=-0", 100, Kind::unsatisfiable},
        {"bytes=0-", 0, Kind::unsatisfiable},
        {"bytes=-5", 0, Kind::unsatisfiable},
        {"bytes=0-1,5-6", 100, Kind::whole},   // several ranges
        {"bytes=9-3", 100, Kind::whole},       // last before first: not a range
        {"items=0-9", 100, Kind::whole},
        {"bytes=abc", 100, Kind::whole},
        {"bytes=1-x", 100, Kind::whole},
        {"bytes=-", 100, Kind::whole},
        {"", 100, Kind::whole},
    };
    for (const auto& c : cases) {
        auto answer = evaluate_range(c.header, c.size);
        std::string label = std::string(c.header.value_or("(none)")) + " of " + std::to_string(c.size);
        EXPECT_EQ(answer.kind, c.kind) << label;
        if (c.kind == Kind::partial) {
            EXPECT_EQ(answer.offset, c.offset) << label;
            EXPECT_EQ(answer.length, c.length) << label;
        }
    }
    // Content-Range shows the inclusive last byte, offset + length - 1 = 70 + 30 - 1 = 99.
    EXPECT_EQ(content_range(evaluate_range("bytes=-30", 100), 100), "bytes 70-99/100");
}

// An entity tag matches only when it is strong and equal to the current ETag, so a weak W/ tag
// never matches. An HTTP date matches only when it equals the modification time exactly. One
// second later fails, and a date never matches when no modification time is known.
TEST(ObjectHeaders, IfRangeMatchesOnlyTheCurrentValidator) {
    auto modified = test_epoch();
    EXPECT_TRUE(if_range_matches("\"abc\"", "abc", modified));
    EXPECT_FALSE(if_range_matches("\"abd\"", "abc", modified));
    EXPECT_FALSE(if_range_matches("W/\"abc\"", "abc", modified));
    EXPECT_TRUE(if_range_matches("Tue, 02 Jan 2024 03:04:05 GMT", "abc", modified));
    EXPECT_FALSE(if_range_matches("Tue, 02 Jan 2024 03:04:06 GMT", "abc", modified));
    EXPECT_FALSE(if_range_matches("Tue, 02 Jan 2024 03:04:05 GMT", "abc", std::nullopt));
}

// Every metadata entry, the internal __etag__ and __size__ included, goes out unchanged as
// X-Amz-Meta-<name>. Alongside them come Content-Length and Last-Modified from the file status,
// the quoted ETag and "Accept-Ranges: bytes".
TEST(ObjectHeaders, ReadHeadersCarryEveryMetadataEntry) {
    http::Response answer;
    storage::Metadata metadata{{"__etag__", "e"}, {"__size__", "3"}, {"Color", "blue"}};
    _apply_object_headers(answer, ObjectFileStatus{3, test_epoch()}, metadata, "e");
    EXPECT_EQ(answer.headers.get_or("Content-Length"), "3");
    EXPECT_EQ(answer.headers.get_or("Last-Modified"), "Tue, 02 Jan 2024 03:04:05 GMT");
    EXPECT_EQ(answer.headers.get_or("ETag"), "\"e\"");
    EXPECT_EQ(answer.headers.get_or("Accept-Ranges"), "bytes");
    EXPECT_EQ(answer.headers.get_or("X-Amz-Meta-__etag__"), "e");
    EXPECT_EQ(answer.headers.get_or("X-Amz-Meta-__size__"), "3");
    EXPECT_EQ(answer.headers.get_or("X-Amz-Meta-Color"), "blue");

    http::Response encrypted;
    // With no file status no Last-Modified is sent. A metadata name that already looks like a
    // header still just gets the X-Amz-Meta- prefix.
    _apply_object_headers(encrypted, std::nullopt, {{"x-amz-server-side-encryption", "AES256"}}, "e");
    EXPECT_FALSE(encrypted.headers.has("Last-Modified"));
    EXPECT_EQ(encrypted.headers.get_or("X-Amz-Meta-x-amz-server-side-encryption"), "AES256");
}

}  // namespace
}  // namespace harlix::s3_test
