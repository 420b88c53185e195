// Bucket sub-resource handlers driven through the whole request pipeline.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace harlix::s3_test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class SubresourceTest : public ApiFixture {
protected:
    Headers admin() const { return {{"X-Access-Key", ADMIN_KEY}, {"X-Secret-Key", ADMIN_SECRET}}; }

    http::Response call(const std::string& method, const std::string& target, Headers headers = {},
                        std::string body = {}) {
        return send(make_request(method, target, std::move(headers), std::move(body)));
    }

    http::Response admin_call(const std::string& method, const std::string& target, Headers extra = {},
                              std::string body = {}) {
        Headers headers = admin();
        headers.insert(headers.end(), extra.begin(), extra.end());
        return call(method, target, std::move(headers), std::move(body));
    }

    // The Code of an error document.
    static std::string code_of(const http::Response& r) {
        auto body = body_of(r);
        auto start = body.find("<Code>");
        if (start == std::string::npos) return "";
        start += 6;
        return body.substr(start, body.find("</Code>") - start);
    }
    static std::string message_of(const http::Response& r) {
        auto body = body_of(r);
        auto start = body.find("<Message>");
        if (start == std::string::npos) return "";
        start += 9;
        return body.substr(start, body.find("</Message>") - start);
    }
};

TEST_F(SubresourceTest, LocationAnswersTheConfiguredRegion) {
    storage().create_bucket("photos");
    auto r = admin_call("GET", "/photos?location");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), "<LocationConstraint />");

    settings["AWS_REGION"] = "eu-central-1";
    build();
    r = admin_call("GET", "/photos?location=");
    EXPECT_EQ(body_of(r), "<LocationConstraint>eu-central-1</LocationConstraint>");

    r = admin_call("GET", "/missing?location");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(code_of(r), "NoSuchBucket");
    EXPECT_EQ(message_of(r), "Bucket does not exist");

    r = call("GET", "/photos?location");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(message_of(r), "Missing credentials");
}

TEST_F(SubresourceTest, CannedAclIsAcceptedAndNothingChanges) {
    storage().create_bucket("photos");
    auto r = admin_call("PUT", "/photos?acl", {{"x-amz-acl", "public-read"}}, "<ignored");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), "");
    r = admin_call("GET", "/photos?acl");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(body_of(r).find("<Owner><ID>" + std::string(ADMIN_KEY) + "</ID>"), std::string::npos);
    EXPECT_NE(body_of(r).find("<Permission>FULL_CONTROL</Permission>"), std::string::npos);

    // The action is `policy`: a user who may only list the bucket is refused.
    add_user("AKIDLISTONLY00000001", "list-only-secret-0123456789abcdef",
             util::Json::parse(R"([{"bucket": "photos", "actions": ["list"]}])"));
    r = call("GET", "/photos?acl", {{"X-Access-Key", "AKIDLISTONLY00000001"},
                                     {"X-Secret-Key", "list-only-secret-0123456789abcdef"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(code_of(r), "AccessDenied");

    r = admin_call("PUT", "/missing?acl");
    EXPECT_EQ(code_of(r), "NoSuchBucket");
}

}  // namespace
}  // namespace harlix::s3_test
