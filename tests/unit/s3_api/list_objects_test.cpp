// Object listings: both versions, their documents, parameters, continuation tokens, and the
// paging with a delimiter (every object and common prefix exactly once across pages).
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <pugixml.hpp>

#include "s3_api/list_paging.hpp"
#include "test_support.hpp"
#include "util/time.hpp"

namespace harlix::s3_test {
namespace {

using ::testing::HasSubstr;

std::vector<std::pair<std::string, std::string>> admin() {
    return {{"X-Access-Key", ADMIN_KEY}, {"X-Secret-Key", ADMIN_SECRET}};
}

// What a listing page says, read back from its document.
struct Page {
    int status = 0;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
    bool truncated = false;
    std::optional<std::string> next_token;   // NextContinuationToken
    std::optional<std::string> next_marker;  // NextMarker
    // The raw document is kept for exact-text checks and for failure messages, and it is all a
    // page holds besides status when the body is not XML.
    std::string body;
};

class ListObjectsTest : public ApiFixture {
protected:
    // Every test starts with the empty bucket "photos", which put writes to and list reads from.
    void SetUp() override {
        ApiFixture::SetUp();
        storage().create_bucket("photos");
    }

    void put(const std::string& key, const std::string& content = "x") {
        util::StringInputStream data(content);
        storage().put_object("photos", key, data);
    }

    Page list(const std::string& query, std::string method = "GET") {
        auto response = send(make_request(std::move(method), "/photos" + (query.empty() ? "" : "?" + query), admin()));
        Page page;
        page.status = response.status;
        page.body = body_of(response);
        pugi::xml_document doc;
        // An error document parses as well; it simply has no Contents, so keys and prefixes stay
        // empty.
        if (!doc.load_string(page.body.c_str())) return page;
        auto root = doc.document_element();
        for (auto c : root.children("Contents")) page.keys.push_back(c.child_value("Key"));
        for (auto c : root.children("CommonPrefixes")) page.prefixes.push_back(c.child_value("Prefix"));
        // IsTruncated counts only when it is exactly "true". The next_* fields are set only when
        // the element exists, so a test can tell an absent element from an empty one.
        page.truncated = std::string(root.child_value("IsTruncated")) == "true";
        if (auto n = root.child("NextContinuationToken")) page.next_token = n.child_value();
        if (auto n = root.child("NextMarker")) page.next_marker = n.child_value();
        return page;
    }

    // The Contents element the listing must show for an object holding "x".
    std::string entry_xml(const std::string& key, bool v2) {
        storage::ObjectMeta meta;
        for (auto& o : storage().list_objects("photos").objects)
            if (o.key == key) meta = o;
        EXPECT_EQ(meta.etag, "9dd4e461268c8034f5c8564e155c67a6");  // MD5 of "x"
        return "<Contents><Key>" + key + "</Key><LastModified>" + util::iso_offset(meta.last_modified) +
               "</LastModified><ETag>\"" + meta.etag + "\"</ETag><Size>1</Size>" +
               (v2 ? "<StorageClass>STANDARD</StorageClass>" : "") + "</Contents>";
    }

    // Encoding keeps "=", "&", "+" and "/" in tokens, prefixes and delimiters from changing the
    // query string.
    static std::string q(std::string_view text) { return util::uri_encode(text); }
};

// Every entry a listing with this prefix and delimiter must show once, in the document's terms.
std::multiset<std::string> expected_entries(const std::vector<std::string>& keys, const std::string& prefix,
                                            const std::string& delimiter) {
    // Commons is a set, so every key under one common prefix adds that prefix once. For example,
    // with prefix "big/" and delimiter "/", "big/100/f" gives rest "100/f", "/" at 3, and the
    // entry "P:big/100/". The multiset of entries then lets the paging test catch repeats as well
    // as gaps.
    std::set<std::string> commons;
    std::multiset<std::string> entries;
    for (const auto& key : keys) {
        if (!key.starts_with(prefix)) continue;
        auto rest = key.substr(prefix.size());
        auto at = delimiter.empty() ? std::string::npos : rest.find(delimiter);
        if (at == std::string::npos) entries.insert("K:" + key);
        else commons.insert("P:" + prefix + rest.substr(0, at + delimiter.size()));
    }
    entries.insert(commons.begin(), commons.end());
    return entries;
}

TEST_F(ListObjectsTest, Version2PagesWithTokensAndTheExactDocument) {
    for (const char* key : {"a", "b", "c"}) put(key);
    // With max-keys=2 only a and b fit, so the page is truncated and its NextContinuationToken is
    // the token for the last key "b".
    auto first = send(make_request("GET", "/photos?list-type=2&max-keys=2", admin()));
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(body_of(first), "<ListBucketResult><Name>photos</Name><Prefix /><MaxKeys>2</MaxKeys><KeyCount>2"
                              "</KeyCount><IsTruncated>true</IsTruncated><NextContinuationToken>Yg=="
                              "</NextContinuationToken>" +
                                  entry_xml("a", true) + entry_xml("b", true) + "</ListBucketResult>");
    // The token goes in URL-encoded as %3D%3D. start-after=z does not stop c from being listed
    // even though c sorts before z, so with a token the token decides where listing resumes.
    // StartAfter is still echoed. On the last page IsTruncated is false and no next token appears.
    auto second = send(make_request("GET", "/photos?list-type=2&max-keys=2&continuation-token=Yg%3D%3D&start-after=z",
                                    admin()));
    EXPECT_EQ(body_of(second), "<ListBucketResult><Name>photos</Name><Prefix /><MaxKeys>2</MaxKeys><KeyCount>1"
                               "</KeyCount><IsTruncated>false</IsTruncated><ContinuationToken>Yg=="
                               "</ContinuationToken><StartAfter>z</StartAfter>" +
                                   entry_xml("c", true) + "</ListBucketResult>");
}

TEST_F(ListObjectsTest, Version1DocumentAndMarker) {
    for (const char* key : {"a", "b", "c"}) put(key);
    // The marker is exclusive: after "a", max-keys=1 shows only "b", and the page is truncated.
    auto response = send(make_request("GET", "/photos?marker=a&max-keys=1", admin()));
    // Without a delimiter, version 1 never names a NextMarker: clients go on from the last Key.
    EXPECT_EQ(body_of(response), "<ListBucketResult><Name>photos</Name><Prefix /><Marker>a</Marker><MaxKeys>1"
                                 "</MaxKeys><IsTruncated>true</IsTruncated>" +
                                     entry_xml("b", false) + "</ListBucketResult>");
}

TEST_F(ListObjectsTest, ContinuationTokensThatAreNotOursAreTakenAsKeys) {
    for (const char* key : {"a", "b", "c", "d"}) put(key);
    struct Case {
        std::string token;
        std::vector<std::string> keys;
    };
    // A token that does not decode as one of ours is taken literally as the key to start after.
    // "Yw", "_w==" and the byte in "Y" and "_" all sort before "a", so those cases list every key.
    for (const auto& c : std::vector<Case>{
             {"Yw==", {"d"}},                 // ours: the key "c"
             {"b", {"c", "d"}},               // not base64url: the key "b"
             {"Yw", {"a", "b", "c", "d"}},    // without its padding it is not ours: the key "Yw"
             {"_w==", {"a", "b", "c", "d"}},  // decodes to the byte 0xFF, no UTF-8: the key "_w=="
         }) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(list("list-type=2&continuation-token=" + q(c.token)).keys, c.keys);
    }
}

TEST_F(ListObjectsTest, MaxKeysDefaultsLimitsAndRefusals) {
    // UI_PAGE_SIZE sets the default max-keys. build() is called again so that the fixture picks up
    // the changed setting before any request.
    settings["UI_PAGE_SIZE"] = 2;
    build();
    for (const char* key : {"a", "b", "c"}) put(key);
    auto page = list("");
    EXPECT_THAT(page.body, HasSubstr("<MaxKeys>2</MaxKeys>"));
    EXPECT_EQ(page.keys.size(), 2u);
    // Larger values, even one beyond the 64-bit range, are capped at 1000 rather than refused.
    EXPECT_THAT(list("max-keys=5000").body, HasSubstr("<MaxKeys>1000</MaxKeys>"));
    EXPECT_THAT(list("max-keys=99999999999999999999").body, HasSubstr("<MaxKeys>1000</MaxKeys>"));

    // max-keys=0 shows nothing but still reports truncation when keys remain, and gives no token
    // to resume from. After "c" nothing remains, so that listing is not truncated. Version 1 with
    // a delimiter behaves the same way.
    auto empty = list("list-type=2&max-keys=0");
    EXPECT_TRUE(empty.keys.empty());
    EXPECT_TRUE(empty.truncated);
    EXPECT_FALSE(empty.next_token);
    EXPECT_THAT(empty.body, HasSubstr("<KeyCount>0</KeyCount>"));
    EXPECT_FALSE(list("list-type=2&max-keys=0&start-after=c").truncated);
    EXPECT_TRUE(list("max-keys=0&delimiter=/").truncated);

    // The query value is read strictly: "+3" and " 3", which parse_decimal_integer accepts, are
    // refused here with 400 InvalidArgument, and so are an empty value and a fraction.
    for (const char* bad : {"-1", "abc", "", "1.5", "+3", " 3"}) {
        SCOPED_TRACE(bad);
        auto refused = list("max-keys=" + q(bad));
        EXPECT_EQ(refused.status, 400);
        EXPECT_THAT(refused.body, HasSubstr("<Code>InvalidArgument</Code>"));
    }
}

TEST_F(ListObjectsTest, DelimiterGroupsUnderThePrefix) {
    for (const char* key : {"photos/2021/a.jpg", "photos/2021/b.jpg", "photos/x.jpg", "photosets/y", "other"})
        put(key);
    // "photosets/y" starts with "photos" but not with "photos/", so it falls outside the prefix.
    // "other" is outside too.
    auto page = list("prefix=photos/&delimiter=/");
    EXPECT_EQ(page.keys, std::vector<std::string>{"photos/x.jpg"});
    EXPECT_EQ(page.prefixes, std::vector<std::string>{"photos/2021/"});
    // Version 1 writes an empty Marker, the default MaxKeys of 100, the Delimiter after
    // IsTruncated, and all Contents before the CommonPrefixes.
    EXPECT_THAT(page.body, HasSubstr("<Prefix>photos/</Prefix><Marker /><MaxKeys>100</MaxKeys><IsTruncated>false"
                                     "</IsTruncated><Delimiter>/</Delimiter><Contents>"));
    EXPECT_THAT(page.body, HasSubstr("</Contents><CommonPrefixes><Prefix>photos/2021/</Prefix></CommonPrefixes>"
                                     "</ListBucketResult>"));

    auto top = list("list-type=2&delimiter=/");
    EXPECT_EQ(top.keys, std::vector<std::string>{"other"});
    EXPECT_EQ(top.prefixes, (std::vector<std::string>{"photos/", "photosets/"}));
    // KeyCount counts keys and common prefixes together: 1 + 2 = 3.
    EXPECT_THAT(top.body, HasSubstr("<KeyCount>3</KeyCount>"));

    // A multi-character delimiter splits at its first occurrence.
    auto dash = list("delimiter=" + q("/2"));
    // Only "photos/2021/a.jpg" and "photos/2021/b.jpg" contain "/2", and both cut to "photos/2".
    // The other keys lack it and are listed as keys.
    EXPECT_EQ(dash.prefixes, std::vector<std::string>{"photos/2"});
}

TEST_F(ListObjectsTest, KeysAreEscapedInTheDocument) {
    put("a&b<c>.txt");
    auto page = list("prefix=" + q("a&b"));
    // Both the echoed Prefix and the Key are escaped in the document, and the read-back through
    // pugixml restores the raw key.
    EXPECT_THAT(page.body, HasSubstr("<Prefix>a&amp;b</Prefix>"));
    EXPECT_THAT(page.body, HasSubstr("<Key>a&amp;b&lt;c&gt;.txt</Key>"));
    EXPECT_EQ(page.keys, std::vector<std::string>{"a&b<c>.txt"});
}

TEST_F(ListObjectsTest, EveryEntryExactlyOnceAcrossPages) {
    // Folders larger than a page and than the read window, objects between and inside them,
    // nested folders, and non-ASCII keys.
    std::vector<std::string> keys;
    // 25 folders, more than the largest small page of 7 and more than the read window of ten keys.
    for (int i = 0; i < 25; ++i) keys.push_back("big/" + std::to_string(100 + i) + "/f");
    for (int i = 0; i < 4; ++i) keys.push_back("mid/" + std::to_string(i));
    for (const char* key : {"a.txt", "big0", "bigger/x", "c/d/e", "mid.txt", "z/1", "z/2", "zz",
                            "\xc3\xa9t\xc3\xa9/a", "\xc3\xa9t\xc3\xa9.txt"})
        keys.push_back(key);
    for (const auto& key : keys) put(key);

    struct Case {
        std::string prefix, delimiter;
    };
    // Each prefix and delimiter pair is walked to the end with every page size, in both versions,
    // resuming the way a client would.
    for (const auto& [prefix, delimiter] : std::vector<Case>{{"", "/"}, {"big/", "/"}, {"", ""}, {"b", "/"},
                                                             {"", "1"}, {"mid", "/"}}) {
        for (int max_keys : {1, 2, 3, 7, 1000}) {
            for (bool v2 : {false, true}) {
                SCOPED_TRACE("prefix=" + prefix + " delimiter=" + delimiter + " max-keys=" + std::to_string(max_keys) +
                             (v2 ? " v2" : " v1"));
                std::multiset<std::string> seen;
                std::optional<std::string> resume;
                std::optional<std::string> last_key;
                // The 200-page bound turns a listing that never ends into a failure instead of a
                // hang.
                for (int pages = 0;; ++pages) {
                    ASSERT_LT(pages, 200) << "the listing does not end";
                    std::string query = "max-keys=" + std::to_string(max_keys) + "&prefix=" + q(prefix);
                    if (!delimiter.empty()) query += "&delimiter=" + q(delimiter);
                    if (v2) {
                        query += "&list-type=2";
                        if (resume) query += "&continuation-token=" + q(*resume);
                    } else if (resume) {
                        query += "&marker=" + q(*resume);
                    }
                    Page page = list(query);
                    ASSERT_EQ(page.status, 200) << page.body;
                    // Keys and common prefixes together must stay within max-keys.
                    ASSERT_LE(page.keys.size() + page.prefixes.size(), static_cast<std::size_t>(max_keys));
                    for (const auto& k : page.keys) seen.insert("K:" + k);
                    for (const auto& p : page.prefixes) seen.insert("P:" + p);
                    // The last key is carried across pages because version 1 without a delimiter
                    // gives no NextMarker, and clients resume from the last Key.
                    if (!page.keys.empty()) last_key = page.keys.back();
                    if (!page.truncated) break;
                    if (v2) {
                        ASSERT_TRUE(page.next_token);
                        resume = page.next_token;
                    } else if (!delimiter.empty()) {
                        ASSERT_TRUE(page.next_marker);
                        resume = page.next_marker;
                    } else {
                        ASSERT_FALSE(page.next_marker);
                        resume = last_key;
                    }
                }
                // The multiset comparison fails on an entry that is missing as well as on one that
                // is repeated across pages.
                EXPECT_EQ(seen, expected_entries(keys, prefix, delimiter));
            }
        }
    }
}

TEST_F(ListObjectsTest, APageEndingWithACommonPrefixContinuesAfterAllItsKeys) {
    // "dir/" sorts before "dir/10", and "dir0" sorts after every "dir/…" key because "0" comes
    // after "/", so dir0 is the first entry past the folder.
    for (int i = 0; i < 30; ++i) put("dir/" + std::to_string(10 + i));
    put("dir0");
    // One entry per page reads a window of ten keys, all inside dir/.
    auto first = list("max-keys=1&delimiter=/");
    EXPECT_EQ(first.prefixes, std::vector<std::string>{"dir/"});
    ASSERT_EQ(first.next_marker, std::optional<std::string>("dir/"));
    // Resuming from the plain marker "dir/" must skip all 30 keys inside the folder, more than one
    // read window, and land on dir0 without showing dir/ again.
    auto second = list("max-keys=1&delimiter=/&marker=dir/");
    EXPECT_TRUE(second.prefixes.empty());
    EXPECT_EQ(second.keys, std::vector<std::string>{"dir0"});
    EXPECT_FALSE(second.truncated);
}

TEST_F(ListObjectsTest, MissingBucketAndHead) {
    auto missing = send(make_request("GET", "/nothere", admin()));
    EXPECT_EQ(missing.status, 404);
    EXPECT_THAT(body_of(missing), HasSubstr("<Code>NoSuchBucket</Code><Message>Bucket does not exist</Message>"));
    // HEAD on a missing bucket gives the same 404 as GET.
    EXPECT_EQ(send(make_request("HEAD", "/nothere", admin())).status, 404);
    EXPECT_EQ(send(make_request("HEAD", "/photos", admin())).status, 200);
    // Other query keys are no sub-resource: ?policy lists the objects.
    put("a");
    EXPECT_EQ(list("policy").keys, std::vector<std::string>{"a"});
}

TEST_F(ListObjectsTest, AnonymousListingOnlyThroughTheBucketPolicy) {
    put("a");
    // Without credentials or a policy, the bucket listing is refused with 403.
    auto refused = send(make_request("GET", "/photos"));
    EXPECT_EQ(refused.status, 403);
    EXPECT_THAT(body_of(refused), HasSubstr("<Message>Missing credentials</Message>"));
    // A policy allowing s3:ListBucket for the principal "*" on this bucket's resource is enough
    // for a request without credentials to list it.
    policies().set_policy("photos", util::Json::parse(R"({"Statement": [{"Effect": "Allow", "Principal": "*",
        "Action": "s3:ListBucket", "Resource": "arn:aws:s3:::photos"}]})"));
    auto allowed = send(make_request("GET", "/photos?list-type=2"));
    EXPECT_EQ(allowed.status, 200);
    EXPECT_THAT(body_of(allowed), HasSubstr("<Key>a</Key>"));
}

TEST(ListPaging, ContinuationTokensRoundTripUtf8Keys) {
    using namespace s3_api;
    for (std::string key : {"b", "photos/2021/", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "a+b/c d%"}) {
        // The length is a multiple of 4, so padding is kept, and "+" and "/" never appear, so the
        // token uses the URL-safe alphabet. Keys with spaces, "%", "+" and non-ASCII text come
        // back unchanged.
        auto token = encode_continuation_token(key);
        EXPECT_EQ(token.size() % 4, 0u);
        EXPECT_EQ(token.find_first_of("+/"), std::string::npos);
        EXPECT_EQ(decode_continuation_token(token), key);
    }
    EXPECT_EQ(encode_continuation_token("b"), "Yg==");
}

TEST(ListPaging, Utf8Validation) {
    using s3_api::is_valid_utf8;
    // Well-formed sequences of one to four bytes pass.
    for (std::string ok : {"", "plain", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"})
        EXPECT_TRUE(is_valid_utf8(ok)) << ok;
    // Truncated and misplaced byte sequences, among others, are rejected.
    for (std::string bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3",
                            "\xe2\x82", "\x80"})
        EXPECT_FALSE(is_valid_utf8(bad));
}

TEST(ListPaging, ResumeTokenSkipsAWholeCommonPrefix) {
    using s3_api::resume_token;
    // When the last entry is a common prefix, the token is that prefix followed by the byte 0xFF.
    // No UTF-8 key ever holds that byte, so the token sorts after every key inside the prefix.
    EXPECT_EQ(resume_token("photos/2021/", "photos/", "/"), std::string("photos/2021/\xff"));
    // Keys that do not end a common prefix, the listing prefix itself, and any key when there is
    // no delimiter are all returned unchanged.
    EXPECT_EQ(resume_token("photos/2021/a.jpg", "photos/", "/"), "photos/2021/a.jpg");
    EXPECT_EQ(resume_token("photos/", "photos/", "/"), "photos/");  // the prefix itself is no common prefix
    EXPECT_EQ(resume_token("a/", "", ""), "a/");
}

}  // namespace
}  // namespace harlix::s3_test
