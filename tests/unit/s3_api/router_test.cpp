// Routing and dispatch of the S3 route group, and the error documents of refusals made there.
#include <regex>

#include "s3_api/errors.hpp"
#include "test_support.hpp"

namespace harlix::s3_test {
namespace {

using s3_api::dispatch_bucket;
using s3_api::dispatch_object;

// One row of the dispatch tables. The headers default to none, so most rows give only a method and
// a target.
struct DispatchCase {
    std::string method;
    std::string target;
    std::string expected;  // operation name, "allow:<Allow header>" or "several"
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// The checks run in order: "several" wins over an operation name, and an empty operation means a
// method refusal described by its Allow list.
std::string describe(const s3_api::Dispatch& d) {
    if (d.several_subresources) return "several";
    if (!d.operation.empty()) return std::string(d.operation);
    return "allow:" + s3_api::allow_header(d.allow);
}

TEST(Dispatch, BucketRequests) {
    // Query keys that are not handled, such as policy, uploads or replication, fall through to
    // list_objects. A key with an empty value, as in "versioning=", still counts. Two handled keys
    // give "several" whatever the method.
    const std::vector<DispatchCase> cases = {
        {"GET", "/photos", "list_objects"},
        {"HEAD", "/photos", "list_objects"},
        {"GET", "/photos?policy", "list_objects"},
        {"GET", "/photos?uploads", "list_objects"},
        {"GET", "/photos?replication&website&logging", "list_objects"},
        {"PUT", "/photos", "create_bucket"},
        {"DELETE", "/photos", "delete_bucket"},
        {"POST", "/photos?delete", "delete_objects"},
        {"POST", "/photos", "allow:DELETE, GET, PUT"},
        {"GET", "/photos?versioning", "_bucket_versioning_handler"},
        {"PUT", "/photos?versioning=", "_bucket_versioning_handler"},
        {"POST", "/photos?versioning", "allow:GET, PUT"},
        {"HEAD", "/photos?versioning", "allow:GET, PUT"},
        {"DELETE", "/photos?tagging", "_bucket_tagging_handler"},
        {"DELETE", "/photos?cors", "_bucket_cors_handler"},
        {"DELETE", "/photos?encryption", "allow:GET, PUT"},
        {"DELETE", "/photos?location", "allow:GET"},
        {"GET", "/photos?location", "_bucket_location_handler"},
        {"PUT", "/photos?acl", "_bucket_acl_handler"},
        {"GET", "/photos?versions", "_bucket_list_versions_handler"},
        {"PUT", "/photos?lifecycle", "_bucket_lifecycle_handler"},
        {"DELETE", "/photos?quota", "_bucket_quota_handler"},
        // A sub-resource wins over ?delete, even for POST.
        {"POST", "/photos?delete&quota", "allow:DELETE, GET, PUT"},
        {"GET", "/photos?versioning&tagging", "several"},
        {"PATCH", "/photos?versioning&tagging", "several"},
    };
    // The method and target are printed with each failure, so a failing row can be identified.
    for (const auto& c : cases) {
        auto request = make_request(c.method, c.target, c.headers);
        EXPECT_EQ(describe(dispatch_bucket(request)), c.expected) << c.method << " " << c.target;
    }
}

TEST(Dispatch, ObjectRequests) {
    // On POST, uploads wins over uploadId. A partNumber without an uploadId is a plain put_object.
    // An empty x-amz-copy-source header counts as absent, and HEAD with an uploadId still goes to
    // get_object.
    const std::vector<DispatchCase> cases = {
        {"GET", "/photos/a.jpg?tagging", "_object_tagging_handler"},
        {"PUT", "/photos/a.jpg?tagging", "_object_tagging_handler"},
        {"DELETE", "/photos/a.jpg?tagging&uploadId=1", "_object_tagging_handler"},
        {"POST", "/photos/a.jpg?tagging", "allow:DELETE, GET, PUT"},
        {"HEAD", "/photos/a.jpg?tagging", "allow:DELETE, GET, PUT"},
        {"GET", "/photos/a.jpg?acl", "_object_acl_handler"},
        {"PUT", "/photos/a.jpg?acl", "_object_acl_handler"},
        {"DELETE", "/photos/a.jpg?acl", "allow:GET, PUT"},
        {"POST", "/photos/a.jpg?uploads", "_initiate_multipart_upload"},
        {"POST", "/photos/a.jpg?uploads&uploadId=1", "_initiate_multipart_upload"},
        {"POST", "/photos/a.jpg?uploadId=1", "_complete_multipart_upload"},
        {"POST", "/photos/a.jpg", "allow:DELETE, GET, HEAD, POST, PUT"},
        {"PUT", "/photos/a.jpg?partNumber=1&uploadId=1", "_upload_part"},
        {"PUT", "/photos/a.jpg?partNumber=1", "put_object"},
        {"PUT", "/photos/a.jpg?partNumber=1&uploadId=1", "_upload_part_copy", {{"x-amz-copy-source", "/b/k"}}},
        {"PUT", "/photos/a.jpg?partNumber=1&uploadId=1", "_upload_part", {{"x-amz-copy-source", ""}}},
        {"PUT", "/photos/a.jpg", "_copy_object", {{"x-amz-copy-source", "/b/k"}}},
        {"PUT", "/photos/a.jpg", "put_object", {{"x-amz-copy-source", ""}}},
        {"PUT", "/photos/a.jpg", "put_object"},
        {"GET", "/photos/a.jpg?uploadId=1", "_list_parts"},
        {"HEAD", "/photos/a.jpg?uploadId=1", "get_object"},
        {"GET", "/photos/a.jpg", "get_object"},
        {"HEAD", "/photos/a.jpg", "get_object"},
        {"DELETE", "/photos/a.jpg?uploadId=1", "_abort_multipart_upload"},
        {"DELETE", "/photos/a.jpg", "delete_object"},
        // Bucket sub-resource keys mean nothing on an object.
        {"GET", "/photos/a.jpg?versioning&cors", "get_object"},
    };
    // Each row is dispatched as an object request, whatever its query keys.
    for (const auto& c : cases) {
        auto request = make_request(c.method, c.target, c.headers);
        EXPECT_EQ(describe(dispatch_object(request)), c.expected) << c.method << " " << c.target;
    }
}

// Unlike the Dispatch tests, these send requests through the whole application, routing included.
class RoutingTest : public ApiFixture {};

TEST_F(RoutingTest, RoutesWithAFixedFirstSegmentWinOnlyForTheirMethods) {
    struct Case {
        std::string method, target, endpoint;
    };
    // A fixed first segment only wins for its own methods. Otherwise "bucket-policy" or "presign"
    // is taken as a bucket name. A trailing slash after the bucket alone stays a bucket route.
    const std::vector<Case> cases = {
        {"GET", "/", "s3_api.list_buckets"},
        {"HEAD", "/", "s3_api.list_buckets"},
        {"GET", "/bucket-policy/photos", "s3_api.bucket_policy_handler"},
        {"HEAD", "/bucket-policy/photos", "s3_api.bucket_policy_handler"},
        {"POST", "/bucket-policy/photos", "s3_api.object_handler"},
        {"POST", "/presign/photos/a.jpg", "s3_api.presign_object"},
        {"GET", "/presign/photos/a.jpg", "s3_api.object_handler"},
        {"GET", "/photos", "s3_api.bucket_handler"},
        {"GET", "/photos/", "s3_api.bucket_handler"},
        {"PUT", "/photos/dir/", "s3_api.object_handler"},
        {"GET", "/photos/a/b/c.txt", "s3_api.object_handler"},
    };
    for (const auto& c : cases) {
        auto request = make_request(c.method, c.target);
        send(request);
        EXPECT_EQ(request.endpoint, c.endpoint) << c.method << " " << c.target;
    }
    // The key parameter is percent-decoded, so "%2F" becomes a slash inside the key and "%20"
    // becomes a space.
    auto request = make_request("GET", "/photos/a%2Fb/c%20d.txt");
    send(request);
    EXPECT_EQ(request.params.at("bucket"), "photos");
    EXPECT_EQ(request.params.at("key"), "a/b/c d.txt");
}

TEST_F(RoutingTest, ErrorDocumentHasFourChildrenAndItsOwnRequestId) {
    auto response = send(make_request("POST", "/photos/a%20b.jpg?x=1"));
    EXPECT_EQ(response.status, 405);
    EXPECT_EQ(response.headers.get_or("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(response.headers.get_or("Allow"), "DELETE, GET, HEAD, POST, PUT");
    std::string body = body_of(response);
    std::smatch m;
    // regex_match needs the whole body to match, which pins the document to exactly four children.
    // The Resource is the decoded path without the query.
    ASSERT_TRUE(std::regex_match(body, m,
                                 std::regex("<Error><Code>MethodNotAllowed</Code>"
                                            "<Message>The specified method is not allowed for this resource</Message>"
                                            "<Resource>/photos/a b.jpg</Resource>"
                                            "<RequestId>([0-9a-f]{32})</RequestId></Error>")))
        << body;
    auto request_id = response.headers.get_or("X-Request-ID");
    EXPECT_EQ(request_id.size(), 32u);
    // The RequestId in the document is its own, distinct from the X-Request-ID response header,
    // though both are 32 characters long.
    EXPECT_NE(m[1].str(), request_id);
}

TEST_F(RoutingTest, SeveralSubresourcesAreRefusedBeforeCredentials) {
    // Wrong credentials and none at all get the same answer: the dispatch comes first.
    for (auto headers : {std::vector<std::pair<std::string, std::string>>{},
                         {{"X-Access-Key", ADMIN_KEY}, {"X-Secret-Key", "wrong"}}}) {
        auto response = send(make_request("GET", "/photos?versioning&tagging", headers));
        EXPECT_EQ(response.status, 400);
        auto body = body_of(response);
        EXPECT_NE(body.find("<Code>InvalidRequest</Code><Message>Only a single bucket subresource can be requested at "
                            "a time</Message><Resource>/photos</Resource>"),
                  std::string::npos)
            << body;
    }
    // A single subresource with an unsupported method gets 405 and only its own methods in Allow.
    auto response = send(make_request("DELETE", "/photos?location"));
    EXPECT_EQ(response.status, 405);
    EXPECT_EQ(response.headers.get_or("Allow"), "GET");
}

TEST_F(RoutingTest, RouterRefusalsAreNotS3Documents) {
    // PATCH is refused by the router itself. The 405 body has no S3 <Error> document, while Allow
    // still lists the route's methods.
    auto response = send(make_request("PATCH", "/photos"));
    EXPECT_EQ(response.status, 405);
    EXPECT_EQ(body_of(response).find("<Error>"), std::string::npos);
    EXPECT_NE(response.headers.get_or("Allow").find("PUT"), std::string::npos);
}

TEST_F(RoutingTest, EachRouteCountsItsOwnLimitFromTheSettings) {
    // The settings take effect only after build() rebuilds the application. The limiter is then
    // replaced with an enabled one.
    settings["RATE_LIMIT_S3_BUCKET"] = "2 per minute";
    build();
    app_->services.limiter = std::make_shared<app::RateLimiter>(true);
    EXPECT_NE(send(make_request("POST", "/photos")).status, 429);
    EXPECT_NE(send(make_request("PUT", "/other")).status, 429);  // all methods and buckets share it
    // The third request on the bucket route is the first over the limit of 2, even though the
    // earlier two used other methods and buckets.
    EXPECT_EQ(send(make_request("GET", "/photos")).status, 429);
    // The object route has its own count (default 240 per minute).
    EXPECT_NE(send(make_request("POST", "/photos/a.jpg")).status, 429);
}

}  // namespace
}  // namespace harlix::s3_test
