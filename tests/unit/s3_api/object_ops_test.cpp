// Object writes, reads, ranges, deletes and copies, driven through the whole request pipeline.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"
#include "util/fs.hpp"

namespace harlix::s3_test {
namespace {

using ::testing::HasSubstr;

// Fixture that sends raw requests through the app with the admin key in X-Access-Key and
// X-Secret-Key headers; a "photos" bucket exists in each test.
class ObjectOpsTest : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        storage().create_bucket("photos");
    }

    using Headers = std::vector<std::pair<std::string, std::string>>;

    // Credentials come first and the caller's extras are appended after them.
    static Headers creds(Headers extra = {}) {
        Headers h = {{"X-Access-Key", ADMIN_KEY}, {"X-Secret-Key", ADMIN_SECRET}};
        h.insert(h.end(), extra.begin(), extra.end());
        return h;
    }

    http::Response put(const std::string& path, std::string body, Headers extra = {}) {
        return send(make_request("PUT", path, creds(std::move(extra)), std::move(body)));
    }
    // The method parameter lets the same helper send HEAD.
    http::Response get(const std::string& path, Headers extra = {}, const std::string& method = "GET") {
        return send(make_request(method, path, creds(std::move(extra))));
    }

    // The bytes a response would send: its text, or the file range it streams.
    static std::string payload(const http::Response& r) {
        // A streamed body holds an fd, an offset and a length. pread reads exactly that range
        // without moving the fd's position, so the same response can be read again. A short read
        // fails the expectation but still returns the zero-filled buffer.
        if (auto* file = std::get_if<http::FileBody>(&r.body)) {
            std::string out(file->length, '\0');
            EXPECT_EQ(::pread(file->fd.get(), out.data(), out.size(), static_cast<off_t>(file->offset)),
                      static_cast<ssize_t>(out.size()));
            return out;
        }
        return body_of(r);
    }

    // Returns the text of the first <name> element, or "" when the opening tag is absent; nesting
    // and escapes are not handled.
    static std::string field(const std::string& xml, const std::string& name) {
        auto start = xml.find("<" + name + ">");
        if (start == std::string::npos) return "";
        start += name.size() + 2;
        return xml.substr(start, xml.find("</" + name + ">") - start);
    }

    // Objects are plain files at root/bucket/key, so tests can check that they exist and change
    // them directly.
    fs::path object_file(const std::string& bucket, const std::string& key) {
        return storage().root() / bucket / key;
    }
};

// A successful PUT answers with the quoted MD5 ETag and a body that is not a string. GET streams
// the file and adds Content-Type with a utf-8 charset, Accept-Ranges, the user metadata and the
// internal __etag__ and __size__ entries.
TEST_F(ObjectOpsTest, PutThenGetAndHeadServeTheContentWithItsHeaders) {
    auto r = put("/photos/dir/a%20b.txt", "hello world", {{"x-amz-meta-color", "blue"}, {"Content-Type", "text/plain"}});
    ASSERT_EQ(r.status, 200) << body_of(r);
    const std::string etag = "\"" + util::md5_hex("hello world") + "\"";
    EXPECT_EQ(r.headers.get_or("ETag"), etag);
    EXPECT_FALSE(std::holds_alternative<std::string>(r.body));

    auto g = get("/photos/dir/a%20b.txt");
    ASSERT_EQ(g.status, 200);
    EXPECT_EQ(payload(g), "hello world");
    EXPECT_EQ(g.headers.get_or("ETag"), etag);
    EXPECT_EQ(g.headers.get_or("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(g.headers.get_or("Content-Length"), "11");
    EXPECT_EQ(g.headers.get_or("Accept-Ranges"), "bytes");
    EXPECT_EQ(g.headers.get_or("X-Amz-Meta-Color"), "blue");
    EXPECT_EQ(g.headers.get_or("X-Amz-Meta-__etag__"), util::md5_hex("hello world"));
    EXPECT_EQ(g.headers.get_or("X-Amz-Meta-__size__"), "11");
    // Stat on the decoded path also shows that "%20" in the URL became a space in the file name.
    struct stat st {};
    ASSERT_EQ(::stat(object_file("photos", "dir/a b.txt").c_str(), &st), 0);
    // Last-Modified is the file's mtime cut to whole seconds.
    EXPECT_EQ(g.headers.get_or("Last-Modified"),
              util::http_date(std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec))));

    auto h = get("/photos/dir/a%20b.txt", {}, "HEAD");
    ASSERT_EQ(h.status, 200);
    EXPECT_EQ(h.headers.get_or("Content-Type"), "text/plain");  // HEAD: the bare media type
    // body_length reports the full object size even though HEAD sends no bytes.
    EXPECT_EQ(h.body_length(), 11u);
    EXPECT_EQ(h.headers.get_or("ETag"), etag);
    EXPECT_EQ(h.headers.get_or("X-Amz-Meta-Color"), "blue");
}

// quick_request is the router's early look. For a small existing object it opens the file into
// context.prepared and returns true. The later send serves that opened file, so a replacement
// written in between does not reach this answer.
TEST_F(ObjectOpsTest, TheRoutersLookOpensTheObjectThatTheReadThenServes) {
    ASSERT_EQ(put("/photos/small", "before").status, 200);
    ASSERT_EQ(put("/photos/other", "other content").status, 200);
    ASSERT_EQ(put("/photos/large", std::string(70000, 'x')).status, 200);

    // Small enough to answer on the I/O thread, and opened by the look: a replacement that lands
    // between the look and the handler is not mixed into this read.
    http::Request read = make_request("GET", "/photos/small", creds());
    ASSERT_TRUE(app_->quick_request(read));
    // The replacement has a different length and lands before the handler runs.
    ASSERT_EQ(put("/photos/small", "after!").status, 200);
    auto answer = send(read);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(payload(answer), "before");
    EXPECT_EQ(answer.headers.get_or("ETag"), "\"" + util::md5_hex("before") + "\"");

    // What was opened for one object is never served for another.
    http::Request looked = make_request("GET", "/photos/other", creds());
    ASSERT_TRUE(app_->quick_request(looked));
    http::Request elsewhere = make_request("GET", "/photos/small", creds());
    // The prepared state of "other" is placed on a request for "small". The answer is the current
    // content of "small", so the handler does not serve the file opened for a different object.
    elsewhere.context.prepared = looked.context.prepared;
    EXPECT_EQ(payload(send(elsewhere)), "after!");

    // The look declines a 70000-byte object, missing keys or buckets, and subresource queries such
    // as ?tagging; those requests take the normal path.
    for (const char* target : {"/photos/large", "/photos/missing", "/nobucket/small", "/photos/small?tagging"}) {
        http::Request r = make_request("GET", target, creds());
        EXPECT_FALSE(app_->quick_request(r)) << target;
    }
    http::Request large = make_request("HEAD", "/photos/large", creds());
    // The return value is ignored: after a declined look the HEAD request must still be served
    // with its full size.
    app_->quick_request(large);
    EXPECT_EQ(send(large).body_length(), 70000u);
}

// Content-Type on reads is derived from the key's extension, and the type sent with the write is
// ignored. A key with no extension reads as application/octet-stream.
TEST_F(ObjectOpsTest, MediaTypeComesFromTheKeyNotFromTheWrite) {
    ASSERT_EQ(put("/photos/a.html", "<p>", {{"Content-Type", "text/plain"}}).status, 200);
    EXPECT_EQ(get("/photos/a.html").headers.get_or("Content-Type"), "text/html; charset=utf-8");
    ASSERT_EQ(put("/photos/blob", "x").status, 200);
    EXPECT_EQ(get("/photos/blob").headers.get_or("Content-Type"), "application/octet-stream");
}

// A refused Content-Type stops the write before any file is created. The same type on a .html key
// is accepted.
TEST_F(ObjectOpsTest, DangerousContentTypeIsRefusedAndNothingStored) {
    auto r = put("/photos/notes.txt", "x", {{"Content-Type", "text/html; charset=utf-8"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(body_of(r), HasSubstr("<Code>InvalidArgument</Code>"));
    EXPECT_THAT(body_of(r), HasSubstr("Content-Type 'text/html; charset=utf-8' is potentially dangerous and not "
                                      "allowed for object key 'notes.txt'."));
    EXPECT_FALSE(fs::exists(object_file("photos", "notes.txt")));
    EXPECT_EQ(put("/photos/index.html", "x", {{"Content-Type", "text/html; charset=utf-8"}}).status, 200);
}

// A missing bucket gives 404. A key that collides with a directory of longer keys ("a" when "a/b"
// exists) gives 400 InvalidArgument. An unsigned write gives 403.
TEST_F(ObjectOpsTest, WriteRefusals) {
    auto missing = put("/nobucket/a.txt", "x");
    EXPECT_EQ(missing.status, 404);
    EXPECT_THAT(body_of(missing), HasSubstr("<Code>NoSuchBucket</Code><Message>Bucket does not exist</Message>"));

    ASSERT_EQ(put("/photos/a/b", "x").status, 200);
    auto conflict = put("/photos/a", "y");  // a directory of longer keys stands there
    EXPECT_EQ(conflict.status, 400);
    EXPECT_THAT(body_of(conflict), HasSubstr("<Code>InvalidArgument</Code>"));

    auto anonymous = send(make_request("PUT", "/photos/c.txt", {}, "x"));
    EXPECT_EQ(anonymous.status, 403);
    EXPECT_THAT(body_of(anonymous), HasSubstr("<Code>AccessDenied</Code>"));
}

// The encoding name is matched without regard to case. Chunk sizes, signature extensions and the
// checksum trailer are removed, so only "hello" is stored and hashed.
TEST_F(ObjectOpsTest, AwsChunkedBodyStoresItsDataOnly) {
    auto r = put("/photos/chunked.bin", "5;chunk-signature=abc\r\nhello\r\n0\r\nx-amz-checksum-crc32:NhCmhg==\r\n\r\n",
                 {{"Content-Encoding", "AWS-Chunked"}, {"X-Amz-Decoded-Content-Length", "5"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get_or("ETag"), "\"" + util::md5_hex("hello") + "\"");
    EXPECT_EQ(payload(get("/photos/chunked.bin")), "hello");
}

TEST_F(ObjectOpsTest, TruncatedAwsChunkedBodyFailsAndStoresNothing) {
    // The chunk size announces 6 bytes but only 5 follow and no end chunk comes.
    auto r = put("/photos/short.bin", "6\r\nhello", {{"Content-Encoding", "aws-chunked"}});
    // The write fails with the generic 500 page and leaves neither the object nor any file in the
    // system tmp directory.
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(r.headers.get_or("Content-Type"), HasSubstr("text/html"));  // the generic page, not S3 XML
    EXPECT_FALSE(fs::exists(object_file("photos", "short.bin")));
    EXPECT_TRUE(fs::is_empty(storage().root() / ".harlix.sys" / "tmp"));
}

// GET answers NoSuchKey both when the key is missing and when the bucket is missing.
TEST_F(ObjectOpsTest, MissingObjectOrBucketIsNoSuchKey) {
    for (const std::string path : {"/photos/none.txt", "/nobucket/none.txt"}) {
        auto r = get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_THAT(body_of(r), HasSubstr("<Code>NoSuchKey</Code><Message>Object not found</Message>")) << path;
    }
}

// 1000 bytes cycling through the alphabet give each slice content to compare. Satisfiable ranges
// answer 206 with Content-Range "bytes first-last/size", the slice's Content-Length and the whole
// object's ETag. For example, bytes=-5 gives 995-999.
TEST_F(ObjectOpsTest, RangesAnswerPartialContentOrRefuse) {
    std::string content;
    for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
    ASSERT_EQ(put("/photos/r.bin", content).status, 200);
    const std::string etag = "\"" + util::md5_hex(content) + "\"";

    struct Case {
        std::string range;
        std::string content_range;
        std::string bytes;
    };
    const Case cases[] = {
        {"bytes=0-9", "bytes 0-9/1000", content.substr(0, 10)},
        {"bytes=990-", "bytes 990-999/1000", content.substr(990)},
        {"bytes=-5", "bytes 995-999/1000", content.substr(995)},
        {"bytes=500-5000", "bytes 500-999/1000", content.substr(500)},
    };
    for (const auto& c : cases) {
        auto r = get("/photos/r.bin", {{"Range", c.range}});
        EXPECT_EQ(r.status, 206) << c.range;
        EXPECT_EQ(r.headers.get_or("Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(r.headers.get_or("Content-Length"), std::to_string(c.bytes.size())) << c.range;
        EXPECT_EQ(r.body_length(), c.bytes.size()) << c.range;
        EXPECT_EQ(r.headers.get_or("ETag"), etag) << c.range;  // the whole object's
        EXPECT_EQ(payload(r), c.bytes) << c.range;
    }

    auto beyond = get("/photos/r.bin", {{"Range", "bytes=1000-"}});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.headers.get_or("Content-Range"), "bytes */1000");
    EXPECT_THAT(body_of(beyond), HasSubstr("<Code>InvalidRange</Code>"));

    // Multiple, malformed or non-byte ranges are ignored: the answer is 200 with the full content
    // and no Content-Range.
    for (const std::string range : {"bytes=0-1,4-5", "bytes=x-y", "lines=1-2"}) {
        auto whole = get("/photos/r.bin", {{"Range", range}});
        EXPECT_EQ(whole.status, 200) << range;
        EXPECT_EQ(payload(whole), content) << range;
        EXPECT_FALSE(whole.headers.has("Content-Range")) << range;
    }

    // If-Range with a stale validator: the range is dropped and the whole (new) object served.
    EXPECT_EQ(get("/photos/r.bin", {{"Range", "bytes=0-9"}, {"If-Range", etag}}).status, 206);
    // An If-Range value other than the current ETag drops the range.
    auto stale = get("/photos/r.bin", {{"Range", "bytes=0-9"}, {"If-Range", "\"0123\""}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(payload(stale), content);

    // HEAD honours Range too: 206 with the slice's length, 10.
    auto head = get("/photos/r.bin", {{"Range", "bytes=0-9"}}, "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.body_length(), 10u);
}

// The ETag that is served follows the file's current bytes even when size and modification time
// are unchanged. After an in-place rewrite, GET and HEAD both report the MD5 of the new bytes.
TEST_F(ObjectOpsTest, EtagFollowsAFileChangedBehindTheServersBack) {
    ASSERT_EQ(put("/photos/f.txt", "original").status, 200);
    EXPECT_EQ(get("/photos/f.txt").headers.get_or("ETag"), "\"" + util::md5_hex("original") + "\"");
    EXPECT_EQ(get("/photos/f.txt", {}, "HEAD").headers.get_or("ETag"), "\"" + util::md5_hex("original") + "\"");

    // Rewritten in place with the same size and the old modification time put back.
    auto path = object_file("photos", "f.txt");
    // The stat results are kept so that the original times can be put back after the rewrite.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    {
        // The fd closes at the end of this scope, before the next GET.
        util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.get(), "modified", 8, 0), 8);
        // Puts back the original access and modification times, so only the bytes differ.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::futimens(fd.get(), times), 0);
    }
    auto g = get("/photos/f.txt");
    EXPECT_EQ(payload(g), "modified");
    EXPECT_EQ(g.headers.get_or("ETag"), "\"" + util::md5_hex("modified") + "\"");
    EXPECT_EQ(get("/photos/f.txt", {}, "HEAD").headers.get_or("ETag"), "\"" + util::md5_hex("modified") + "\"");
}

// Deleting the only object under a/b also removes the emptied directories a and a/b. Deleting a
// key that never existed still answers 204, and neither answer has a string body.
TEST_F(ObjectOpsTest, DeleteAnswers204EvenForMissingKeys) {
    ASSERT_EQ(put("/photos/a/b/c.txt", "x").status, 200);
    auto r = send(make_request("DELETE", "/photos/a/b/c.txt", creds()));
    EXPECT_EQ(r.status, 204);
    EXPECT_FALSE(std::holds_alternative<std::string>(r.body));
    EXPECT_FALSE(fs::exists(object_file("photos", "a")));
    EXPECT_EQ(send(make_request("DELETE", "/photos/never.txt", creds())).status, 204);
    EXPECT_EQ(get("/photos/a/b/c.txt").status, 404);
}

TEST_F(ObjectOpsTest, CopySourceFormatIsCheckedBeforeCredentials) {
    // Sources with no key, a bucket with nothing after its slash, or an empty bucket are refused
    // with 400 even without credentials. A well-formed source without credentials then gets 403,
    // so the format check comes first.
    for (const std::string source : {"photos", "/photos", "/photos/", "//key", "photos%2F"}) {
        auto r = send(make_request("PUT", "/photos/dest.txt", {{"x-amz-copy-source", source}}));
        EXPECT_EQ(r.status, 400) << source;
        EXPECT_THAT(body_of(r), HasSubstr("<Message>Invalid x-amz-copy-source format</Message>")) << source;
    }
    auto anonymous = send(make_request("PUT", "/photos/dest.txt", {{"x-amz-copy-source", "photos/src.txt"}}));
    EXPECT_EQ(anonymous.status, 403);
}

// The source key contains a space, a '+' and a '%', and the copy source names it percent-encoded
// with "%2B" and "%25". It must decode to the key the first PUT stored.
TEST_F(ObjectOpsTest, CopyCarriesOrReplacesMetadata) {
    ASSERT_EQ(put("/photos/src dir/a+b%25.txt", "copy me", {{"x-amz-meta-color", "blue"}}).status, 200);
    const std::string source = "/photos/src%20dir/a%2Bb%25.txt";

    // With no directive, user metadata and the internal entries are copied. CopyObjectResult
    // carries the quoted MD5 and a LastModified with a +00:00 offset.
    auto copied = put("/photos/copy.txt", "", {{"x-amz-copy-source", source}});
    ASSERT_EQ(copied.status, 200) << body_of(copied);
    std::string xml = body_of(copied);
    EXPECT_THAT(xml, HasSubstr("<CopyObjectResult><LastModified>"));
    EXPECT_EQ(field(xml, "ETag"), "\"" + util::md5_hex("copy me") + "\"");
    EXPECT_THAT(field(xml, "LastModified"), HasSubstr("+00:00"));
    EXPECT_EQ(payload(get("/photos/copy.txt")), "copy me");
    EXPECT_EQ(storage().get_object_metadata("photos", "copy.txt"),
              (storage::Metadata{{"__etag__", util::md5_hex("copy me")}, {"__size__", "7"}, {"Color", "blue"}}));

    // The directive is matched without regard to case. REPLACE drops the source's user metadata,
    // and with no x-amz-meta headers only __etag__ and __size__ remain.
    auto replaced = put("/photos/replaced.txt", "", {{"x-amz-copy-source", source}, {"x-amz-metadata-directive", "replace"}});
    ASSERT_EQ(replaced.status, 200);
    EXPECT_EQ(storage().get_object_metadata("photos", "replaced.txt"),
              (storage::Metadata{{"__etag__", util::md5_hex("copy me")}, {"__size__", "7"}}));

    // Under REPLACE the request's Content-Type is checked against the destination key.
    auto refused = put("/photos/page.txt", "", {{"x-amz-copy-source", source},
                                                {"x-amz-metadata-directive", "REPLACE"},
                                                {"Content-Type", "text/html"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(body_of(refused), HasSubstr("'page.txt'"));
}

// A missing source gives 404 NoSuchKey with "Source object not found", and a missing destination
// bucket gives 404 NoSuchBucket. A user allowed only to read photos is refused the copy, and
// nothing is written.
TEST_F(ObjectOpsTest, CopyRefusals) {
    auto missing = put("/photos/x.txt", "", {{"x-amz-copy-source", "photos/none.txt"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_THAT(body_of(missing), HasSubstr("<Code>NoSuchKey</Code><Message>Source object not found</Message>"));

    ASSERT_EQ(put("/photos/s.txt", "s").status, 200);
    auto no_bucket = put("/nobucket/x.txt", "", {{"x-amz-copy-source", "photos/s.txt"}});
    EXPECT_EQ(no_bucket.status, 404);
    EXPECT_THAT(body_of(no_bucket), HasSubstr("<Code>NoSuchBucket</Code>"));

    add_user("READER", "reader-secret", util::Json::parse(R"([{"bucket": "photos", "actions": ["read"]}])"));
    auto denied = send(make_request("PUT", "/photos/y.txt",
                                    {{"X-Access-Key", "READER"}, {"X-Secret-Key", "reader-secret"},
                                     {"x-amz-copy-source", "photos/s.txt"}}));
    EXPECT_EQ(denied.status, 403);
    EXPECT_THAT(body_of(denied), HasSubstr("<Code>AccessDenied</Code>"));
    EXPECT_FALSE(fs::exists(object_file("photos", "y.txt")));
}

// The quota is 10 bytes with 8 in use. A 5-byte write and a 10-byte copy would both go over it, so
// both answer 403 QuotaExceeded and create no file.
TEST_F(ObjectOpsTest, WritesAndCopiesBeyondTheQuotaAreRefused) {
    storage().create_bucket("small");
    storage().set_bucket_quota("small", 10, std::nullopt);
    ASSERT_EQ(put("/small/a.txt", "12345678").status, 200);
    ASSERT_EQ(put("/photos/big.txt", "0123456789").status, 200);
    for (auto& r : {put("/small/b.txt", "12345"), put("/small/c.txt", "", {{"x-amz-copy-source", "photos/big.txt"}})}) {
        EXPECT_EQ(r.status, 403);
        EXPECT_THAT(body_of(r), HasSubstr("<Code>QuotaExceeded</Code>"));
    }
    EXPECT_FALSE(fs::exists(object_file("small", "b.txt")));
    EXPECT_FALSE(fs::exists(object_file("small", "c.txt")));
}

// Copying an object onto its own key with REPLACE keeps the bytes and swaps the metadata: b is
// added and a is gone.
TEST_F(ObjectOpsTest, CopyOntoItselfKeepsTheContent) {
    ASSERT_EQ(put("/photos/self.txt", "same bytes", {{"x-amz-meta-a", "1"}}).status, 200);
    auto r = put("/photos/self.txt", "", {{"x-amz-copy-source", "photos/self.txt"},
                                          {"x-amz-metadata-directive", "REPLACE"},
                                          {"x-amz-meta-b", "2"}});
    ASSERT_EQ(r.status, 200);
    auto g = get("/photos/self.txt");
    EXPECT_EQ(payload(g), "same bytes");
    EXPECT_EQ(g.headers.get_or("X-Amz-Meta-B"), "2");
    EXPECT_FALSE(g.headers.has("X-Amz-Meta-A"));
}

}  // namespace
}  // namespace harlix::s3_test
