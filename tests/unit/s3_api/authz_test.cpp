// Authorisation by IAM and bucket policy together, the object access check with its presigned
// second chance, ListBuckets, and the presign endpoint.
#include <gmock/gmock.h>

#include "s3_api/authz.hpp"
#include "s3_api/presign.hpp"
#include "test_support.hpp"

namespace harlix::s3_test {
namespace {

using namespace s3_api;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test starts with bucket "photos" holding object "a.jpg", so object checks meet a real
// object.
class AuthzTest : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        storage().create_bucket("photos");
        util::StringInputStream data("jpeg bytes");
        storage().put_object("photos", "a.jpg", data);
    }

    // 9 is the length of "<Message>". With no message the result is empty. If "</Message>" is
    // missing, find gives npos and substr takes the rest of the body.
    static std::string message_of(const http::Response& response) {
        auto body = body_of(response);
        auto start = body.find("<Message>");
        if (start == std::string::npos) return "";
        start += 9;
        return body.substr(start, body.find("</Message>") - start);
    }

    // "principal <key>", "anonymous", or the denial's message.
    static std::string outcome(const Access& access) {
        // A denial must carry status 403. A wrong status is recorded as a failure, but the message
        // is still returned for comparison.
        if (!access.allowed()) {
            EXPECT_EQ(access.denied->status, 403);
            return message_of(*access.denied);
        }
        // An allowed access without a principal is an anonymous caller.
        return access.principal ? "principal " + access.principal->access_key : "anonymous";
    }

    // Credentials travel as the plain X-Access-Key and X-Secret-Key headers.
    static std::vector<std::pair<std::string, std::string>> creds(const std::string& key, const std::string& secret) {
        return {{"X-Access-Key", key}, {"X-Secret-Key", secret}};
    }

    void set_policy(const std::string& bucket, const std::string& json) {
        policies().set_policy(bucket, util::Json::parse(json));
    }
};

// IAM grants WRITER write and delete, and the policy denies s3:DeleteObject to everyone. The PUT
// passes because no statement covers it, while the DELETE meets the explicit Deny.
TEST_F(AuthzTest, BucketPolicyDenyWinsOverIam) {
    add_user("WRITER", "writer-secret", util::Json::parse(R"([{"bucket": "photos", "actions": ["write", "delete"]}])"));
    set_policy("photos", R"({"Statement": [{"Effect": "Deny", "Principal": "*", "Action": "s3:DeleteObject",
                                            "Resource": "arn:aws:s3:::photos/*"}]})");
    auto put = make_request("PUT", "/photos/b.jpg", creds("WRITER", "writer-secret"));
    EXPECT_EQ(outcome(_object_principal(*api_, put, "write", "photos", "b.jpg")), "principal WRITER");
    auto del = make_request("DELETE", "/photos/b.jpg", creds("WRITER", "writer-secret"));
    EXPECT_EQ(outcome(_object_principal(*api_, del, "delete", "photos", "b.jpg")), "Access denied by bucket policy");
}

// The policy allows s3:GetObject for "*", so a GET without credentials passes as anonymous. A PUT
// without credentials has no statement opening it and is refused as missing credentials.
TEST_F(AuthzTest, AnonymousReadThroughAPolicyButNotWrites) {
    set_policy("photos", R"({"Statement": [{"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject",
                                            "Resource": "arn:aws:s3:::photos/*"}]})");
    auto get = make_request("GET", "/photos/a.jpg");
    EXPECT_EQ(outcome(_object_principal(*api_, get, "read", "photos", "a.jpg")), "anonymous");
    auto put = make_request("PUT", "/photos/a.jpg");
    EXPECT_EQ(outcome(_object_principal(*api_, put, "write", "photos", "a.jpg")), "Missing credentials");
    // Object tagging requires credentials even where the policy lets anyone read.
    auto tagging = make_request("GET", "/photos/a.jpg?tagging");
    // require_authorized, unlike _object_principal, gives no anonymous path even where the policy
    // would allow reading.
    EXPECT_EQ(outcome(require_authorized(*api_, tagging, "read", "photos", "a.jpg")), "Missing credentials");
    // A wrong secret is not turned into an anonymous caller for writes: its own refusal is sent.
    auto wrong = make_request("PUT", "/photos/a.jpg", creds(ADMIN_KEY, "wrong"));
    EXPECT_EQ(outcome(_object_principal(*api_, wrong, "write", "photos", "a.jpg")), "Invalid credentials");
}

// OTHER's IAM grant covers only "elsewhere", so listing photos is refused until the policy names
// OTHER's key under Principal.AWS.
TEST_F(AuthzTest, PolicyCanOpenABucketToAKeyThatIamDoesNotCover) {
    add_user("OTHER", "other-secret", util::Json::parse(R"([{"bucket": "elsewhere", "actions": ["list"]}])"));
    auto listing = make_request("GET", "/photos", creds("OTHER", "other-secret"));
    EXPECT_EQ(outcome(_principal_or_anonymous(*api_, listing, "list", "photos")),
              "Access denied for action 'list' on bucket 'photos'");
    set_policy("photos", R"({"Statement": [{"Effect": "Allow", "Principal": {"AWS": ["OTHER"]},
                                            "Action": "s3:ListBucket", "Resource": "arn:aws:s3:::photos"}]})");
    auto again = make_request("GET", "/photos", creds("OTHER", "other-secret"));
    EXPECT_EQ(outcome(_principal_or_anonymous(*api_, again, "list", "photos")), "principal OTHER");
    // Anonymous callers still need a statement for everyone.
    auto anonymous = make_request("GET", "/photos");
    // The statement names only OTHER, so a caller without credentials is still refused.
    EXPECT_EQ(outcome(_principal_or_anonymous(*api_, anonymous, "list", "photos")), "Missing credentials");
}

// Besides photos, the bucket "archive" exists. The expected body puts archive first, names the
// admin key as owner ID with the display name "Local Admin", and ends each CreationDate with a
// +00:00 offset.
TEST_F(AuthzTest, ListBuckets) {
    storage().create_bucket("archive");
    auto response = send(make_request("GET", "/", creds(ADMIN_KEY, ADMIN_SECRET)));
    EXPECT_EQ(response.status, 200);
    auto body = body_of(response);
    EXPECT_THAT(body, StartsWith(std::string("<ListAllMyBucketsResult><Owner><ID>") + ADMIN_KEY +
                                 "</ID><DisplayName>Local Admin</DisplayName></Owner><Buckets><Bucket><Name>archive"
                                 "</Name><CreationDate>"));
    EXPECT_THAT(body, HasSubstr("</Bucket><Bucket><Name>photos</Name><CreationDate>"));
    EXPECT_THAT(body, HasSubstr("+00:00</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>"));

    // Policies that name single buckets do not allow listing all buckets.
    add_user("SINGLE", "single-secret", util::Json::parse(R"([{"bucket": "photos", "actions": ["list", "read"]}])"));
    // Listing all buckets is checked as 'list' on bucket '*', which a grant on photos alone does
    // not cover.
    response = send(make_request("GET", "/", creds("SINGLE", "single-secret")));
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(message_of(response), "Access denied for action 'list' on bucket '*'");

    // With no credentials at all, listing all buckets is refused with 403.
    response = send(make_request("GET", "/"));
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(message_of(response), "Missing credentials");
}

// With no buckets left, the Buckets element is self-closing. For this non-admin key, the display
// name is the key itself.
TEST_F(AuthzTest, ListBucketsShowsAnEmptyBucketsElement) {
    storage().delete_object("photos", "a.jpg");
    storage().delete_bucket("photos");
    add_user("LISTER", "lister-secret", util::Json::parse(R"([{"bucket": "*", "actions": ["list"]}])"));
    auto response = send(make_request("GET", "/", creds("LISTER", "lister-secret")));
    EXPECT_EQ(body_of(response),
              "<ListAllMyBucketsResult><Owner><ID>LISTER</ID><DisplayName>LISTER</DisplayName></Owner><Buckets />"
              "</ListAllMyBucketsResult>");
}

TEST_F(AuthzTest, PresignedUrlGetsASecondChanceUnderTheConfiguredHost) {
    // build() is called again so that the new API_BASE_URL takes effect before the URL is signed.
    settings["API_BASE_URL"] = "https://files.example.com";
    build();
    add_user("READER", "reader-secret", util::Json::parse(R"([{"bucket": "photos", "actions": ["read"]}])"));
    iam::Principal reader = *iam().get_principal("READER");
    auto origin = make_request("POST", "/presign/photos/a.jpg");
    // The URL is signed for READER with a 600 second lifetime.
    std::string url = _generate_presigned_url(*api_, origin, reader, "reader-secret", "GET", "photos", "a.jpg", 600);
    // Only the path and query are kept, so the test can send them under any Host header.
    std::string target = url.substr(url.find("/photos"));

    // Signed for files.example.com, received as 127.0.0.1:5000: the query verification fails,
    // the stricter check (host from API_BASE_URL) passes.
    auto request = make_request("GET", target, {{"Host", "127.0.0.1:5000"}});
    EXPECT_EQ(outcome(_object_principal(*api_, request, "read", "photos", "a.jpg")), "principal READER");
    // Against the signed host the query verification itself passes.
    auto direct = make_request("GET", target, {{"Host", "files.example.com"}});
    EXPECT_EQ(outcome(_object_principal(*api_, direct, "read", "photos", "a.jpg")), "principal READER");

    // Once READER's IAM grant moves to another bucket, both routes give the IAM denial. The
    // presigned URL carries no permission of its own, and the signer's current grants are checked
    // each time it is used.
    iam().update_user_policies("READER", util::Json::parse(R"([{"bucket": "other", "actions": ["read"]}])"));
    for (auto host : {"127.0.0.1:5000", "files.example.com"}) {
        auto denied = make_request("GET", target, {{"Host", host}});
        EXPECT_EQ(outcome(_object_principal(*api_, denied, "read", "photos", "a.jpg")),
                  "Access denied for action 'read' on bucket 'photos'")
            << host;
    }
    // Without presigned parameters there is no second chance.
    auto plain = make_request("GET", "/photos/a.jpg", {{"Host", "127.0.0.1:5000"}});
    EXPECT_EQ(outcome(_object_principal(*api_, plain, "read", "photos", "a.jpg")), "Missing credentials");
}

// Sends POST requests with a JSON body to the presign endpoint. Admin credentials are added unless
// with_creds is false, and extra headers follow the Content-Type.
class PresignEndpointTest : public AuthzTest {
protected:
    http::Response presign(const std::string& target, const std::string& body, bool with_creds = true,
                           std::vector<std::pair<std::string, std::string>> extra = {}) {
        auto headers = with_creds ? creds(ADMIN_KEY, ADMIN_SECRET) : std::vector<std::pair<std::string, std::string>>{};
        headers.emplace_back("Content-Type", "application/json");
        for (auto& h : extra) headers.push_back(h);
        return send(make_request("POST", target, headers, body));
    }
    // Parses the response body as JSON and throws if it is not JSON.
    static util::Json json_of(const http::Response& r) { return util::Json::parse(body_of(r)); }
};

// Each bad body must give 400 InvalidRequest with and without credentials, which shows the body is
// validated before credentials. Only a valid body without credentials reaches the 403.
TEST_F(PresignEndpointTest, ValidatesMethodAndLifetimeBeforeCredentials) {
    struct Case {
        std::string body;
        int status;
        std::string expected;  // the message, or the answered expires_in
    };
    // Method matching ignores case ("get" passes at the end of this test), but "post" and null are
    // refused. A string expires_in must be a whole integer, so "1.5" is refused while the number
    // 12.9 is accepted in the next test.
    const std::vector<Case> cases = {
        {R"({"method": "post"})", 400, "Method must be GET, PUT, or DELETE"},
        {R"({"method": null})", 400, "Method must be GET, PUT, or DELETE"},
        {R"({"expires_in": "abc"})", 400, "expires_in must be an integer"},
        {R"({"expires_in": null})", 400, "expires_in must be an integer"},
        {R"({"expires_in": true})", 400, "expires_in must be an integer"},
        {R"({"expires_in": "1.5"})", 400, "expires_in must be an integer"},
    };
    for (const auto& c : cases) {
        for (bool with_creds : {false, true}) {
            auto response = presign("/presign/photos/a.jpg", c.body, with_creds);
            EXPECT_EQ(response.status, c.status) << c.body;
            EXPECT_THAT(body_of(response), HasSubstr("<Code>InvalidRequest</Code>")) << c.body;
            EXPECT_EQ(message_of(response), c.expected) << c.body;
        }
    }
    auto response = presign("/presign/photos/a.jpg", R"({"method": "get"})", false);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(message_of(response), "Missing credentials");
}

// A missing body, an empty object or a non-object gives the default of 900. Values are clamped to
// the range 1 to 604800 (seven days) instead of failing, even for 1e300 or a 23-digit string.
// Numeric strings may have surrounding spaces, and fractions are cut toward zero (12.9 becomes
// 12).
TEST_F(PresignEndpointTest, ClampsTheLifetime) {
    struct Case {
        std::string body;
        std::int64_t expires_in;
    };
    const std::vector<Case> cases = {
        {"", 900},
        {"{}", 900},
        {"[1, 2]", 900},
        {R"({"expires_in": 0})", 1},
        {R"({"expires_in": -50})", 1},
        {R"({"expires_in": 10000000})", 604800},
        {R"({"expires_in": 1e300})", 604800},
        {R"({"expires_in": "30"})", 30},
        {R"({"expires_in": " 45 "})", 45},
        {R"({"expires_in": 12.9})", 12},
        {R"({"expires_in": "99999999999999999999999"})", 604800},
    };
    for (const auto& c : cases) {
        auto response = presign("/presign/photos/a.jpg", c.body);
        ASSERT_EQ(response.status, 200) << c.body << body_of(response);
        auto answer = json_of(response);
        EXPECT_EQ(answer["expires_in"].get<std::int64_t>(), c.expires_in) << c.body;
        // The trailing '&' keeps a value such as 1 from matching the start of X-Amz-Expires=12.
        EXPECT_THAT(answer["url"].get<std::string>(), HasSubstr("X-Amz-Expires=" + std::to_string(c.expires_in) + "&"));
        // With no method in the body, GET is the default.
        EXPECT_EQ(answer["method"], "GET");
    }
}

// For GET and DELETE the object must exist (404 NoSuchKey). PUT may name a missing key, but its
// bucket must exist (404 NoSuchBucket). The answered method is upper-cased.
TEST_F(PresignEndpointTest, ChecksTheBucketAndObject) {
    auto response = presign("/presign/photos/missing.jpg", R"({"method": "GET"})");
    EXPECT_EQ(response.status, 404);
    EXPECT_THAT(body_of(response), HasSubstr("<Code>NoSuchKey</Code><Message>Object not found</Message>"));
    response = presign("/presign/photos/missing.jpg", R"({"method": "delete"})");
    EXPECT_EQ(response.status, 404);
    response = presign("/presign/photos/missing.jpg", R"({"method": "put"})");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(json_of(response)["method"], "PUT");
    response = presign("/presign/nobucket/a.jpg", R"({"method": "put"})");
    EXPECT_EQ(response.status, 404);
    EXPECT_THAT(body_of(response), HasSubstr("<Code>NoSuchBucket</Code><Message>Bucket does not exist</Message>"));

    add_user("LISTONLY", "list-secret", util::Json::parse(R"([{"bucket": "photos", "actions": ["list"]}])"));
    // With no body the default method GET applies, which is checked as 'read' and refused for a
    // key that may only list.
    auto denied = send(make_request("POST", "/presign/photos/a.jpg",
                                    {{"X-Access-Key", "LISTONLY"}, {"X-Secret-Key", "list-secret"}}));
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(message_of(denied), "Access denied for action 'read' on bucket 'photos'");
}

// The answer's keys come out sorted. Here the URL's scheme and host come from X-Forwarded-Proto
// and X-Forwarded-Host, and the query parameters appear in alphabetical order. The date in the
// credential scope and in X-Amz-Date follows the fixture's clock.
TEST_F(PresignEndpointTest, AnswerIsSortedJsonAndTheUrlWorks) {
    auto response = presign("/presign/photos/a.jpg", R"({"method": "GET", "expires_in": 60})", true,
                            {{"X-Forwarded-Host", "cdn.example.com:8080"}, {"X-Forwarded-Proto", "https"}});
    ASSERT_EQ(response.status, 200);
    auto text = body_of(response);
    EXPECT_THAT(text, StartsWith(R"({"expires_in":60,"method":"GET","url":"https://cdn.example.com:8080/photos/a.jpg?)"));
    std::string url = json_of(response)["url"];
    std::string target = url.substr(url.find("/photos"));
    EXPECT_THAT(target, HasSubstr("?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Content-Sha256=UNSIGNED-PAYLOAD&"
                                  "X-Amz-Credential=" + std::string(ADMIN_KEY) + "%2F20240102%2Fus-east-1%2Fs3%2F"
                                  "aws4_request&X-Amz-Date=20240102T030405Z&X-Amz-Expires=60&"
                                  "X-Amz-SignedHeaders=host&X-Amz-Signature="));

    // The URL verifies when the Host header matches the forwarded host it was signed for.
    auto use = make_request("GET", target, {{"Host", "cdn.example.com:8080"}});
    EXPECT_EQ(outcome(_object_principal(*api_, use, "read", "photos", "a.jpg")), std::string("principal ") + ADMIN_KEY);
    // At 61 seconds the 60 second lifetime has passed, and the URL is refused as expired.
    now += std::chrono::seconds(61);
    auto late = make_request("GET", target, {{"Host", "cdn.example.com:8080"}});
    EXPECT_EQ(outcome(_object_principal(*api_, late, "read", "photos", "a.jpg")), "Presigned URL expired");

    // With API_BASE_URL set, the base URL replaces X-Forwarded-Host as the URL's origin.
    settings["API_BASE_URL"] = "http://api.internal:9000";
    build();
    response = presign("/presign/photos/a.jpg", "{}", true, {{"X-Forwarded-Host", "cdn.example.com"}});
    EXPECT_THAT(json_of(response)["url"].get<std::string>(), StartsWith("http://api.internal:9000/photos/a.jpg?"));
}

}  // namespace
}  // namespace harlix::s3_test
