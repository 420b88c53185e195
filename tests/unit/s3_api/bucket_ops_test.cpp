// Bucket creation and deletion, multi-object delete, and the bucket-policy endpoint.
#include <fstream>

#include <gmock/gmock.h>

#include "test_support.hpp"

namespace harlix::s3_test {
namespace {

using ::testing::HasSubstr;

// Returns the admin X-Access-Key and X-Secret-Key headers, followed by any extra headers in
// `more`, so a test can add Content-Type without losing credentials.
std::vector<std::pair<std::string, std::string>> admin(std::vector<std::pair<std::string, std::string>> more = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Access-Key", ADMIN_KEY},
                                                                {"X-Secret-Key", ADMIN_SECRET}};
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

// "<Code>|<Message>" of an error document.
std::string error_of(const std::string& body) {
    // Finds the first "<name>" and skips name.size() + 2 characters for the angle brackets, then
    // cuts up to the closing tag; for "<Code>NoSuchBucket</Code>" and "Code" the start is 0 + 6 =
    // 6, the close is at 18, and 12 characters give "NoSuchBucket".
    auto field = [&](const std::string& name) {
        auto start = body.find("<" + name + ">");
        // A missing opening tag yields "?" so the comparison fails with a readable value; a
        // missing closing tag makes the length huge and substr takes the rest of the body.
        if (start == std::string::npos) return std::string("?");
        start += name.size() + 2;
        return body.substr(start, body.find("</" + name + ">") - start);
    };
    return field("Code") + "|" + field("Message");
}

// The helpers act on the storage layer directly rather than over HTTP, so setup and checks do not
// depend on the handlers under test.
class BucketOpsTest : public ApiFixture {
protected:
    void put(const std::string& bucket, const std::string& key) {
        util::StringInputStream data("data");
        storage().put_object(bucket, key, data);
    }
    // Any StorageError from get_object_path counts as "not there"; the test only needs presence or
    // absence.
    bool exists(const std::string& bucket, const std::string& key) {
        try {
            storage().get_object_path(bucket, key);
            return true;
        } catch (const storage::StorageError&) {
            return false;
        }
    }
    // Every bulk delete in these tests targets bucket "photos" with admin credentials, so only the
    // document varies.
    http::Response delete_objects(const std::string& body) {
        return send(make_request("POST", "/photos?delete", admin(), body));
    }
    // A usable policy with one more member whose arrays nest `depth` deep, the policy included.
    static std::string nested_policy(std::size_t depth) {
        std::string policy = policy_allowing_everyone_to_read("photos").dump();
        // dump() ends with the object's closing '}'; removing it reopens the object so a new
        // member can be appended and the brace added back.
        policy.pop_back();
        // depth - 1 brackets each way, because the policy object itself is the first level; for
        // depth 3 the member is "[[]]", an object holding two nested arrays.
        return policy + ", \"Padding\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    }
    static util::Json policy_allowing_everyone_to_read(const std::string& bucket) {
        // The bucket name is spliced into the Resource ARN, so the statement grants read on every
        // key of that bucket.
        return util::Json::parse(R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": "*",
            "Action": "s3:GetObject", "Resource": "arn:aws:s3:::)" + bucket + R"(/*"}]})");
    }
};

// A successful create answers 200 with no body at all (monostate, not an empty string) and the
// bucket exists on disk afterwards.
TEST_F(BucketOpsTest, CreateBucket) {
    auto created = send(make_request("PUT", "/photos", admin()));
    EXPECT_EQ(created.status, 200);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(created.body));
    EXPECT_TRUE(storage().bucket_exists("photos"));

    struct Case {
        std::string target;
        int status;
        std::string error;
    };
    // A second create of the same name is a 409 conflict; a two-letter name fails the 3 to 63
    // length rule with 400.
    for (const auto& c : std::vector<Case>{
             {"/photos", 409, "BucketAlreadyExists|Bucket exists"},
             {"/AB", 400, "InvalidBucketName|Bucket name must be between 3 and 63 characters"},
         }) {
        SCOPED_TRACE(c.target);
        auto refused = send(make_request("PUT", c.target, admin()));
        EXPECT_EQ(refused.status, c.status);
        EXPECT_EQ(error_of(body_of(refused)), c.error);
    }
    // No headers at all makes the request anonymous; it is refused and, as checked next, no bucket
    // is made.
    auto anonymous = send(make_request("PUT", "/other"));
    EXPECT_EQ(anonymous.status, 403);
    EXPECT_EQ(error_of(body_of(anonymous)), "AccessDenied|Missing credentials");
    EXPECT_FALSE(storage().bucket_exists("other"));
}

// Shows that the bucket's policy is removed only together with the bucket: a refused delete leaves
// it in place.
TEST_F(BucketOpsTest, DeleteBucketRemovesItsPolicyOnlyWhenItGoes) {
    storage().create_bucket("photos");
    put("photos", "a.jpg");
    policies().set_policy("photos", policy_allowing_everyone_to_read("photos"));

    auto refused = send(make_request("DELETE", "/photos", admin()));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(error_of(body_of(refused)), "BucketNotEmpty|Bucket not empty");
    EXPECT_TRUE(policies().get_policy("photos"));

    // The object is removed through storage so that the next DELETE finds the bucket empty.
    storage().delete_object("photos", "a.jpg");
    auto deleted = send(make_request("DELETE", "/photos", admin()));
    EXPECT_EQ(deleted.status, 204);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(deleted.body));
    EXPECT_FALSE(storage().bucket_exists("photos"));
    EXPECT_FALSE(policies().get_policy("photos"));

    // Deleting again after success answers 404 rather than 204.
    auto missing = send(make_request("DELETE", "/photos", admin()));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_of(body_of(missing)), "NoSuchBucket|Bucket does not exist");
    // An invalid name on delete reports NoSuchBucket carrying the length message, whereas create
    // reports the same name as InvalidBucketName.
    EXPECT_EQ(error_of(body_of(send(make_request("DELETE", "/ab", admin())))),
              "NoSuchBucket|Bucket name must be between 3 and 63 characters");
    EXPECT_EQ(send(make_request("DELETE", "/photos")).status, 403);
}

// Each kind of hidden content alone must block the delete, each with its own message.
TEST_F(BucketOpsTest, DeleteBucketWithOnlyAnArchivedVersionOrAnUpload) {
    // Archived versions and uploads in flight are placed by hand: this is about what the
    // emptiness check finds on disk.
    storage().create_bucket("photos");
    // Archived versions live under ".harlix.sys/buckets/<bucket>/versions/<key>", outside the
    // bucket's own directory, so the emptiness check has to look there too.
    auto versions = storage().root() / ".harlix.sys" / "buckets" / "photos" / "versions" / "a.jpg";
    fs::create_directories(versions);
    { std::ofstream(versions / "v1.bin") << "old"; }
    auto refused = send(make_request("DELETE", "/photos", admin()));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(error_of(body_of(refused)), "BucketNotEmpty|Bucket contains archived object versions");

    // The versions directory is removed first so that the second refusal can only come from the
    // upload.
    fs::remove_all(versions);
    auto upload = storage().root() / ".harlix.sys" / "multipart" / "photos" / "upload1";
    fs::create_directories(upload);
    { std::ofstream(upload / "manifest.json") << "{}"; }
    refused = send(make_request("DELETE", "/photos", admin()));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(error_of(body_of(refused)), "BucketNotEmpty|Bucket has active multipart uploads");
}

// Covers per-key outcomes in one request: keys are trimmed (" a " deletes "a"), a missing key is
// still reported as Deleted, an entry with VersionId is reported as an Error and keeps its object,
// and an all-blank key produces no entry at all.
TEST_F(BucketOpsTest, DeleteObjectsReportsEveryKey) {
    storage().create_bucket("photos");
    put("photos", "a");
    put("photos", "b");
    const std::string doc = R"(<Delete><Object><Key> a </Key></Object><Object><Key>missing</Key></Object>
        <Object><Key>b</Key><VersionId>v1</VersionId></Object><Object><Key>  </Key></Object></Delete>)";
    auto response = delete_objects(doc);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(body_of(response),
              "<DeleteResult><Deleted><Key>a</Key></Deleted><Deleted><Key>missing</Key></Deleted><Error><Key>b</Key>"
              "<Code>InvalidRequest</Code><Message>VersionId is not supported for bulk deletes</Message></Error>"
              "</DeleteResult>");
    EXPECT_FALSE(exists("photos", "a"));
    EXPECT_TRUE(exists("photos", "b"));

    // Quiet mode leaves out what was deleted, not what failed; the last Quiet counts, and the
    // S3 namespace reads like none.
    put("photos", "a");
    // Two Quiet elements, the last being " TRUE " with spaces and upper case, turn quiet mode on;
    // the xmlns attribute on Delete is accepted.
    auto quiet = delete_objects(
        R"(<Delete xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Quiet>false</Quiet><Quiet> TRUE </Quiet>)"
        R"(<Object><Key>a</Key></Object><Object><Key>../escape</Key></Object></Delete>)");
    EXPECT_EQ(quiet.status, 200);
    auto body = body_of(quiet);
    // In quiet mode the body starts with the error for "../escape" because the successful delete
    // of "a" is left out.
    EXPECT_THAT(body, ::testing::StartsWith("<DeleteResult><Error><Key>../escape</Key><Code>InvalidRequest</Code>"
                                            "<Message>"));
    EXPECT_EQ(body.find("<Deleted>"), std::string::npos);
    EXPECT_FALSE(exists("photos", "a"));
}

// Every malformed document is refused as a whole with 400 MalformedXML, and the final check shows
// that "a" survived all of them.
TEST_F(BucketOpsTest, DeleteObjectsRefusesBadDocumentsAndDeletesNothing) {
    storage().create_bucket("photos");
    put("photos", "a");
    std::string many = "<Delete>";
    // 1001 entries, one over the 1000-object limit; every entry names the same key, so the count
    // alone triggers the refusal.
    for (int i = 0; i < 1001; ++i) many += "<Object><Key>a</Key></Object>";
    many += "</Delete>";
    struct Case {
        std::string body;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"", "Request body must include a Delete specification"},
             {" \n\t ", "Request body must include a Delete specification"},
             {"<Delete><Object>", "Unable to parse XML document"},
             {"<Remove><Object><Key>a</Key></Object></Remove>", "Root element must be Delete"},
             {"<Delete><Quiet>true</Quiet><Object><Key /></Object></Delete>", "At least one Object entry is required"},
             {many, "A maximum of 1000 objects can be deleted per request"},
         }) {
        SCOPED_TRACE(c.body.substr(0, 60));
        auto refused = delete_objects(c.body);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(error_of(body_of(refused)), "MalformedXML|" + c.message);
    }
    EXPECT_TRUE(exists("photos", "a"));
    // An anonymous bulk delete with an otherwise valid document is refused and deletes nothing.
    auto anonymous = send(make_request("POST", "/photos?delete", {}, "<Delete><Object><Key>a</Key></Object></Delete>"));
    EXPECT_EQ(anonymous.status, 403);
    EXPECT_TRUE(exists("photos", "a"));
}

// Walks the policy lifecycle: none (404 NoSuchBucketPolicy), PUT (204, no body), GET (200 JSON),
// DELETE (204), then errors for an unknown bucket and for anonymous callers.
TEST_F(BucketOpsTest, BucketPolicyEndpoint) {
    storage().create_bucket("photos");
    const auto json = std::pair<std::string, std::string>{"Content-Type", "application/json"};
    auto none = send(make_request("GET", "/bucket-policy/photos", admin()));
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(error_of(body_of(none)), "NoSuchBucketPolicy|No bucket policy attached");

    auto put = send(make_request("PUT", "/bucket-policy/photos", admin({json}),
                                 policy_allowing_everyone_to_read("photos").dump()));
    EXPECT_EQ(put.status, 204);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(put.body));
    auto got = send(make_request("GET", "/bucket-policy/photos", admin()));
    EXPECT_EQ(got.status, 200);
    // The GET body is the stored policy re-serialised, not the bytes sent: members come out in
    // name order and without whitespace.
    EXPECT_EQ(got.headers.get_or("Content-Type"), "application/json");
    // Members sorted by name at every level.
    EXPECT_EQ(body_of(got), R"({"Statement":[{"Action":"s3:GetObject","Effect":"Allow","Principal":"*",)"
                            R"("Resource":"arn:aws:s3:::photos/*"}],"Version":"2012-10-17"})");

    auto removed = send(make_request("DELETE", "/bucket-policy/photos", admin()));
    EXPECT_EQ(removed.status, 204);
    EXPECT_FALSE(policies().get_policy("photos"));

    auto missing = send(make_request("GET", "/bucket-policy/nothere", admin()));
    EXPECT_EQ(error_of(body_of(missing)), "NoSuchBucket|Bucket does not exist");
    EXPECT_EQ(send(make_request("GET", "/bucket-policy/photos")).status, 403);
}

// Every refusal answers 400 MalformedPolicy and none stores a policy, as checked after the loop.
TEST_F(BucketOpsTest, BucketPolicyBodiesThatAreRefused) {
    storage().create_bucket("photos");
    const auto json = std::pair<std::string, std::string>{"Content-Type", "application/json"};
    struct Case {
        std::string content_type;
        std::string body;
        std::string message;
    };
    const std::string not_json = "Policy document must be JSON";
    for (const auto& c : std::vector<Case>{
             {"text/plain", policy_allowing_everyone_to_read("photos").dump(), not_json},
             {"application/json", "{not json", not_json},
             {"application/json", "", not_json},
             {"application/json", "{}", not_json},
             {"application/json", "[]", not_json},
             {"application/json", "0", not_json},
             {"application/json", "false", not_json},
             {"application/json", "\"\"", not_json},
             {"application/json", "null", not_json},
             {"application/json", "[1]", "Policy document must be a JSON object"},
             {"application/json", "\"policy\"", "Policy document must be a JSON object"},
             {"application/json", "7", "Policy document must be a JSON object"},
             {"application/json", R"({"Statement": [{"Effect": "Allow", "Resource": "photos"}]})",
              "Policy must include at least one valid statement"},
             // Nesting this deep used to overflow the stack when the policy was stored.
             {"application/json", nested_policy(200000), not_json},
             {"application/json", nested_policy(101), not_json},
         }) {
        SCOPED_TRACE(c.body);
        auto refused = send(make_request("PUT", "/bucket-policy/photos", admin({{"Content-Type", c.content_type}}),
                                         c.body));
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(error_of(body_of(refused)), "MalformedPolicy|" + c.message);
    }
    EXPECT_FALSE(policies().get_policy("photos"));
    // HEAD is not a supported method on this endpoint and answers 400.
    auto head = send(make_request("HEAD", "/bucket-policy/photos", admin()));
    EXPECT_EQ(head.status, 400);
    // Depth 100 is accepted, making 100 the highest nesting allowed, one below the refused 101.
    EXPECT_EQ(send(make_request("PUT", "/bucket-policy/photos", admin({json}), nested_policy(100))).status, 204);
    // A +json media type counts as JSON.
    auto accepted = send(make_request("PUT", "/bucket-policy/photos",
                                      admin({{"Content-Type", "application/vnd.policy+json; charset=utf-8"}}),
                                      policy_allowing_everyone_to_read("photos").dump()));
    EXPECT_EQ(accepted.status, 204);
}

}  // namespace
}  // namespace harlix::s3_test
