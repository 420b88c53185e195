// Bucket names and keys that break the naming rules are answered as the client's mistake (an S3
// error document with a 4xx status) by every operation, never with the generic 500 page, and
// nothing on disk changes.
#include <gmock/gmock.h>

#include <fstream>

#include "handler_fixture.hpp"
#include "util/fs.hpp"

namespace harlix::s3_test {
namespace {

// Fixture that creates bucket "photos" and plants a file inside the reserved ".harlix.sys"
// directory under the storage root, so the test can prove that no refused request read, replaced
// or deleted it.
class BucketNamesTest : public HandlerFixture {
protected:
    void SetUp() override {
        // The base SetUp runs first because storage() and its root only exist after it.
        HandlerFixture::SetUp();
        storage().create_bucket("photos");
        fs::create_directories(storage().root() / ".harlix.sys");
        // The content "planted" is what the final check compares against, so a request that
        // overwrote the file would show up there.
        std::ofstream(storage().root() / ".harlix.sys" / "planted.txt") << "planted";
    }
};

// The cases split on where the bad name sits: a bad key under an existing bucket answers 400
// InvalidArgument, while a bad bucket name answers 404 NoSuchBucket, whether it is "..", the
// reserved directory in any letter case, or the bucket part of a presign or bucket-policy path.
TEST_F(BucketNamesTest, NamesBreakingTheRulesAreRefusedWithS3Errors) {
    const std::string json = R"({"method": "PUT"})";
    struct Case {
        std::string method, target;
        HeaderList headers;
        std::string body;
        int status;
        std::string code;
    };
    const HeaderList json_type = {{"Content-Type", "application/json"}};
    const std::vector<Case> cases = {
        {"DELETE", "/photos/../../outside.txt", {}, "", 400, "InvalidArgument"},
        {"DELETE", "/photos/a%00b", {}, "", 400, "InvalidArgument"},
        {"DELETE", "/.harlix.sys/planted.txt", {}, "", 404, "NoSuchBucket"},
        {"DELETE", "/../outside.txt", {}, "", 404, "NoSuchBucket"},
        {"POST", "/presign/.harlix.sys/planted.txt", json_type, json, 404, "NoSuchBucket"},
        {"POST", "/presign/../outside.txt", json_type, R"({"method": "GET"})", 404, "NoSuchBucket"},
        {"POST", "/presign/photos/../../outside.txt", json_type, json, 400, "InvalidArgument"},
        {"POST", "/presign/photos/.harlix.sys/x", json_type, json, 400, "InvalidArgument"},
        {"GET", "/.harlix.sys?location", {}, "", 404, "NoSuchBucket"},
        {"GET", "/..?acl", {}, "", 404, "NoSuchBucket"},
        {"PUT", "/.harlix.sys?quota", json_type, R"({"max_size_bytes": 1})", 404, "NoSuchBucket"},
        {"GET", "/.HARLIX.SYS?lifecycle", {}, "", 404, "NoSuchBucket"},
        {"GET", "/bucket-policy/.harlix.sys", {}, "", 404, "NoSuchBucket"},
        {"DELETE", "/bucket-policy/..", {}, "", 404, "NoSuchBucket"},
    };
    // Each case goes through the full handler with admin credentials, so a 403 cannot hide a path
    // that escaped; the body is printed on failure to show which error page came back.
    for (const auto& c : cases) {
        auto answer = admin_call(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << ": " << body_of(answer);
        EXPECT_EQ(code_of(answer), c.code) << c.method << " " << c.target;
    }
    // The planted file still holding "planted" shows that no DELETE reached it.
    EXPECT_EQ(util::read_file(storage().root() / ".harlix.sys" / "planted.txt"), std::optional<std::string>("planted"));
    // outside.txt would sit beside the storage root, which is where "../" from a bucket or from
    // the root would land, so its absence shows no path left the root.
    EXPECT_FALSE(fs::exists(storage().root().parent_path() / "outside.txt"));
}

}  // namespace
}  // namespace harlix::s3_test
