/*
 * Exercises the small utility helpers: the two JSON writing styles and the forgiving storage
 * reader, the atomic file write, message digests and HMAC with constant-time comparison, UUID
 * shape, Base64 and percent coding, and timestamp formats. Tests that touch the disk work in a
 * freshly named temporary directory and remove it at the end; each result is compared against
 * fixed expected text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

using namespace harlix::util;
namespace fs = std::filesystem;

TEST(Json, StorageStyleIsOneLineAsciiWithSpacedSeparators) {
    Json doc = Json::object();
    doc["b"] = "é☃😀";
    doc["a"] = Json::array({1, "x", nullptr, true});
    doc["nested"] = Json::object({{"k", Json::object()}});
    EXPECT_EQ(to_storage_json(doc),
              R"({"b": "\u00e9\u2603\ud83d\ude00", "a": [1, "x", null, true], "nested": {"k": {}}})");
}

TEST(Json, ConfigStyleIsIndentedByTwo) {
    Json doc = Json::object();
    doc["users"] = Json::array({Json::object({{"name", "ü"}})});
    doc["empty"] = Json::array();
    // An empty container stays on one line as [], while a non-empty one puts each element on its
    // own line.
    EXPECT_EQ(to_config_json(doc), "{\n  \"users\": [\n    {\n      \"name\": \"\\u00fc\"\n    }\n  ],\n  \"empty\": []\n}");
}

TEST(Json, MalformedOrMissingStorageDocumentReadsAsEmpty) {
    auto dir = fs::temp_directory_path() / ("harlix-json-" + random_hex(4));
    fs::create_directories(dir);
    EXPECT_TRUE(read_storage_json(dir / "missing.json").empty());
    atomic_write_file(dir / "bad.json", "{not json");
    EXPECT_TRUE(read_storage_json(dir / "bad.json").empty());
    atomic_write_file(dir / "list.json", "[1, 2]");
    // A readable document that is not an object still comes back as an object, just as a missing
    // or malformed one comes back empty.
    EXPECT_TRUE(read_storage_json(dir / "list.json").is_object());
    fs::remove_all(dir);
}

TEST(Fs, AtomicWriteReplacesContentKeepsModeAndLeavesNoTemporaryFile) {
    auto dir = fs::temp_directory_path() / ("harlix-fs-" + random_hex(4));
    fs::create_directories(dir);
    atomic_write_file(dir / "f", "one", {.mode = 0600});
    // The second write replaces existing content. The directory count below then shows no
    // temporary file is left beside it.
    atomic_write_file(dir / "f", "two", {.mode = 0600});
    EXPECT_EQ(read_file(dir / "f").value(), "two");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // A missing parent directory makes the write throw instead of creating the directory.
    EXPECT_THROW(atomic_write_file(dir / "no-such-dir" / "f", "x"), std::system_error);
    fs::remove_all(dir);
}

TEST(Hash, KnownDigests) {
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    Md5 m;
    m.update("hello ");
    m.update("world");
    EXPECT_EQ(m.hex_digest(), md5_hex("hello world"));
    // A copy goes on from the state so far, apart from the original: a partial 64-byte block is
    // carried over too.
    Md5 start;
    // 100 bytes is one full 64-byte block plus 36 buffered bytes, so the copy must carry that
    // unfinished block.
    start.update(std::string(100, 'x'));
    Md5 other = start;
    start.update("tail one");
    other.update("tail two");
    EXPECT_EQ(start.hex_digest(), md5_hex(std::string(100, 'x') + "tail one"));
    EXPECT_EQ(other.hex_digest(), md5_hex(std::string(100, 'x') + "tail two"));
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2
    EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A thread's HMAC takes each call's key, an empty one too (not the last one given), and a
    // key longer than a block (RFC 4231 test case 6).
    for (int round = 0; round < 2; ++round) {
        // Both rounds must give the same digests, and the empty string_view and the empty literal
        // must agree.
        EXPECT_EQ(to_hex(hmac_sha256(std::string_view(), "")),
                  "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
        EXPECT_EQ(to_hex(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
                  "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
        EXPECT_EQ(to_hex(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    }
    EXPECT_TRUE(constant_time_equals("abc", "abc"));
    EXPECT_FALSE(constant_time_equals("abc", "abd"));
    EXPECT_FALSE(constant_time_equals("abc", "abcd"));
}

TEST(Hash, Uuid4Shape) {
    std::string u = uuid4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    // Index 14 holds the version digit, and the variant character at index 19 must be 8, 9, a or
    // b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(uuid4_hex().size(), 32u);
    EXPECT_NE(uuid4_hex(), uuid4_hex());
}

TEST(Encoding, Base64RoundTripsAndRejectsGarbage) {
    struct Case { std::string raw, b64; };
    for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}}) {
        EXPECT_EQ(base64_encode(c.raw), c.b64);
        EXPECT_EQ(base64_decode(c.b64).value(), c.raw);
    }
    // The URL-safe form writes _ where standard Base64 writes /, and it omits the padding.
    EXPECT_EQ(base64url_encode("\xff\xfe"), "__4");
    EXPECT_EQ(base64url_decode("__4").value(), "\xff\xfe");
    // The decoder rejects a length that is not a multiple of four, padding before the end, and a
    // character outside the alphabet.
    EXPECT_FALSE(base64_decode("Zm9").has_value());
    EXPECT_FALSE(base64_decode("Z=9v").has_value());
    EXPECT_FALSE(base64_decode("Zm9*").has_value());
}

TEST(Encoding, PercentCoding) {
    EXPECT_EQ(percent_decode("a%20b%2Fc").value(), "a b/c");
    // The second argument turns + into a space, as in form encoding; without it, + stays literal.
    EXPECT_EQ(percent_decode("a+b", true).value(), "a b");
    EXPECT_EQ(percent_decode("a+b").value(), "a+b");
    EXPECT_FALSE(percent_decode("%").has_value());
    EXPECT_FALSE(percent_decode("%2").has_value());
    EXPECT_FALSE(percent_decode("%zz").has_value());
    EXPECT_EQ(uri_encode("a b/c~*"), "a%20b%2Fc~%2A");
    // By default ~ passes and * is escaped; passing true keeps / as is. Non-ASCII text is encoded
    // byte by byte from its UTF-8 form.
    EXPECT_EQ(uri_encode("a b/c", true), "a%20b/c");
    EXPECT_EQ(uri_encode("é"), "%C3%A9");
}

TEST(Time, Formats) {
    using namespace std::chrono;
    SystemTime t = SystemTime(seconds(1740820542)) + microseconds(123456);  // 2025-03-01 09:15:42 UTC
    EXPECT_EQ(iso_z_micro(t), "2025-03-01T09:15:42.123456Z");
    EXPECT_EQ(iso_offset(t), "2025-03-01T09:15:42.123456+00:00");
    EXPECT_EQ(iso_offset(SystemTime(seconds(1740820542))), "2025-03-01T09:15:42+00:00");
    // s3_timestamp keeps whole seconds only and always prints .000.
    EXPECT_EQ(s3_timestamp(t), "2025-03-01T09:15:42.000Z");
    EXPECT_EQ(http_date(t), "Sat, 01 Mar 2025 09:15:42 GMT");
}
