// Bucket sub-resource handlers driven through the whole request pipeline.
#include <gtest/gtest.h>

#include "handler_fixture.hpp"

namespace harlix::s3_test {
namespace {

// Adds nothing to HandlerFixture; every test drives requests through the whole pipeline with
// admin_call (admin credentials) or call (headers as given).
class SubresourceTest : public HandlerFixture {};

// With no region configured the answer is an empty self-closing LocationConstraint.
TEST_F(SubresourceTest, LocationAnswersTheConfiguredRegion) {
    storage().create_bucket("photos");
    auto r = admin_call("GET", "/photos?location");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), "<LocationConstraint />");

    // The new setting takes effect only after build() rebuilds the handlers; the empty value
    // "?location=" is treated the same as "?location".
    settings["AWS_REGION"] = "eu-central-1";
    build();
    r = admin_call("GET", "/photos?location=");
    EXPECT_EQ(body_of(r), "<LocationConstraint>eu-central-1</LocationConstraint>");

    r = admin_call("GET", "/missing?location");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(code_of(r), "NoSuchBucket");
    EXPECT_EQ(message_of(r), "Bucket does not exist");

    // Without credentials the request is refused before the bucket is looked at.
    r = call("GET", "/photos?location");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(message_of(r), "Missing credentials");
}

// A canned ACL is accepted but stores nothing: the body "<ignored" is not even valid XML, and GET
// still reports the admin key as owner with FULL_CONTROL.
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
    // The user may list "photos" but has no `policy` action, so reading the ACL is refused.
    r = call("GET", "/photos?acl", {{"X-Access-Key", "AKIDLISTONLY00000001"},
                                     {"X-Secret-Key", "list-only-secret-0123456789abcdef"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(code_of(r), "AccessDenied");

    // A missing bucket is reported even though the ACL itself would have been ignored.
    r = admin_call("PUT", "/missing?acl");
    EXPECT_EQ(code_of(r), "NoSuchBucket");
}

// Versioning reads as Suspended on a new bucket; PUT Enabled answers 200 with an empty body.
TEST_F(SubresourceTest, VersioningIsSuspendedUntilEnabled) {
    storage().create_bucket("photos");
    auto r = admin_call("GET", "/photos?versioning");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), "<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>");

    r = admin_call("PUT", "/photos?versioning", {},
                   "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), "");
    EXPECT_TRUE(storage().is_versioning_enabled("photos"));

    // The Status value is case-sensitive: "enabled" is refused and the enabled state is left as it
    // was.
    r = admin_call("PUT", "/photos?versioning", {},
                   "<VersioningConfiguration><Status>enabled</Status></VersioningConfiguration>");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(code_of(r), "MalformedXML");
    EXPECT_EQ(message_of(r), "Status must be Enabled or Suspended");
    EXPECT_TRUE(storage().is_versioning_enabled("photos"));

    // A configuration with no Status turns versioning off, the same as Suspended.
    r = admin_call("PUT", "/photos?versioning", {}, "<VersioningConfiguration />");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(storage().is_versioning_enabled("photos"));

    r = admin_call("GET", "/missing?versioning");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(code_of(r), "NoSuchBucket");
    EXPECT_EQ(message_of(r), "Bucket does not exist");
}

// A bucket without tags answers 404 NoSuchTagSet rather than an empty set.
TEST_F(SubresourceTest, BucketTagsRoundTripAndLimits) {
    storage().create_bucket("photos");
    auto r = admin_call("GET", "/photos?tagging");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(code_of(r), "NoSuchTagSet");
    EXPECT_EQ(message_of(r), "No tags are configured for this bucket");

    std::string many = "<Tagging><TagSet>";
    // 51 tags, one over the bucket limit of 50.
    for (int i = 0; i < 51; ++i) many += "<Tag><Key>k" + std::to_string(i) + "</Key><Value>v</Value></Tag>";
    many += "</TagSet></Tagging>";
    r = admin_call("PUT", "/photos?tagging", {}, many);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(code_of(r), "InvalidTag");
    EXPECT_EQ(message_of(r), "A maximum of 50 tags is supported");

    // A tag whose key is blank is dropped, while a value of two spaces is kept exactly, as the GET
    // shows.
    r = admin_call("PUT", "/photos?tagging", {},
                   "<Tagging><TagSet><Tag><Key>env</Key><Value>  </Value></Tag><Tag><Key> </Key><Value>x</Value>"
                   "</Tag></TagSet></Tagging>");
    EXPECT_EQ(r.status, 204);
    r = admin_call("GET", "/photos?tagging");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), "<Tagging><TagSet><Tag><Key>env</Key><Value>  </Value></Tag></TagSet></Tagging>");

    // An empty Tagging document removes all tags, so GET goes back to 404.
    r = admin_call("PUT", "/photos?tagging", {}, "<Tagging />");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(admin_call("GET", "/photos?tagging").status, 404);

    // An empty body is not the same as an empty document and is refused as malformed.
    r = admin_call("PUT", "/photos?tagging", {}, "");
    EXPECT_EQ(code_of(r), "MalformedXML");
    EXPECT_EQ(message_of(r), "Malformed XML");
    EXPECT_EQ(admin_call("DELETE", "/photos?tagging").status, 204);
    EXPECT_EQ(code_of(admin_call("PUT", "/missing?tagging", {}, "<Tagging />")), "NoSuchBucket");
}

// Object tags differ from bucket tags: an untagged object answers 200 with an empty TagSet, and
// the limit is 10.
TEST_F(SubresourceTest, ObjectTagsRoundTripAndLimits) {
    storage().create_bucket("photos");
    put("photos", "a/b.txt", "data");
    auto r = admin_call("GET", "/photos/a/b.txt?tagging");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), "<Tagging><TagSet /></Tagging>");

    std::string eleven = "<Tagging><TagSet>";
    for (int i = 0; i < 11; ++i) eleven += "<Tag><Key>k" + std::to_string(i) + "</Key><Value>v</Value></Tag>";
    eleven += "</TagSet></Tagging>";
    r = admin_call("PUT", "/photos/a/b.txt?tagging", {}, eleven);
    EXPECT_EQ(code_of(r), "InvalidTag");
    EXPECT_EQ(message_of(r), "A maximum of 10 tags is supported for objects");

    // The S3 xmlns attribute on Tagging is accepted; tags written this way do not change the
    // object's data, as the read of "data" confirms.
    r = admin_call("PUT", "/photos/a/b.txt?tagging", {},
                   "<Tagging xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><TagSet><Tag><Key>k</Key>"
                   "<Value>v</Value></Tag></TagSet></Tagging>");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(body_of(admin_call("GET", "/photos/a/b.txt?tagging")),
              "<Tagging><TagSet><Tag><Key>k</Key><Value>v</Value></Tag></TagSet></Tagging>");
    EXPECT_EQ(read("photos", "a/b.txt"), "data");
    // DELETE brings the object back to the empty TagSet, not to a 404.
    EXPECT_EQ(admin_call("DELETE", "/photos/a/b.txt?tagging").status, 204);
    EXPECT_EQ(body_of(admin_call("GET", "/photos/a/b.txt?tagging")), "<Tagging><TagSet /></Tagging>");

    // A missing key answers NoSuchKey, a missing bucket NoSuchBucket.
    r = admin_call("GET", "/photos/nothing.txt?tagging");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(code_of(r), "NoSuchKey");
    EXPECT_EQ(message_of(r), "Object does not exist");
    r = admin_call("GET", "/missing/a.txt?tagging");
    EXPECT_EQ(code_of(r), "NoSuchBucket");

    // GET needs `read`, PUT and DELETE `write`.
    add_user("AKIDREADER0000000001", "reader-secret-0123456789abcdefgh",
             util::Json::parse(R"([{"bucket": "photos", "actions": ["read"]}])"));
    // Reading tags needs `read`, while DELETE needs `write`, so this user gets 200 then 403.
    HeaderList reader = {{"X-Access-Key", "AKIDREADER0000000001"}, {"X-Secret-Key", "reader-secret-0123456789abcdefgh"}};
    EXPECT_EQ(call("GET", "/photos/a/b.txt?tagging", reader).status, 200);
    EXPECT_EQ(call("DELETE", "/photos/a/b.txt?tagging", reader).status, 403);
}

// A bucket without CORS rules answers NoSuchCORSConfiguration.
TEST_F(SubresourceTest, CorsRulesAreSanitisedStoredAndRendered) {
    storage().create_bucket("photos");
    auto r = admin_call("GET", "/photos?cors");
    EXPECT_EQ(code_of(r), "NoSuchCORSConfiguration");
    EXPECT_EQ(message_of(r), "No CORS configuration found");

    r = admin_call("PUT", "/photos?cors", {},
                   "<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>get</AllowedMethod>"
                   "<AllowedMethod>put</AllowedMethod></CORSRule></CORSConfiguration>");
    EXPECT_EQ(r.status, 204);
    // Methods are upper-cased on the way in and stored as JSON arrays under AllowedOrigins and
    // AllowedMethods; GET renders that stored form back as XML.
    EXPECT_EQ(storage().get_bucket_cors("photos"),
              util::Json::parse(R"([{"AllowedOrigins": ["*"], "AllowedMethods": ["GET", "PUT"]}])"));
    EXPECT_EQ(body_of(admin_call("GET", "/photos?cors")),
              "<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>GET</AllowedMethod>"
              "<AllowedMethod>PUT</AllowedMethod></CORSRule></CORSConfiguration>");

    // A rule lacking AllowedOrigin is refused; an empty configuration is refused with a different
    // code, InvalidRequest.
    r = admin_call("PUT", "/photos?cors", {},
                   "<CORSConfiguration><CORSRule><AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(code_of(r), "MalformedXML");
    EXPECT_EQ(message_of(r), "Each CORSRule must include AllowedOrigin and AllowedMethod entries");
    r = admin_call("PUT", "/photos?cors", {}, "<CORSConfiguration />");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(code_of(r), "InvalidRequest");
    EXPECT_EQ(message_of(r), "At least one CORSRule must be supplied");
    EXPECT_FALSE(storage().get_bucket_cors("photos").empty());  // refusals change nothing

    // A body of only whitespace clears the stored rules and answers 204, unlike the empty
    // CORSConfiguration element above.
    EXPECT_EQ(admin_call("PUT", "/photos?cors", {}, "  \n").status, 204);
    EXPECT_TRUE(storage().get_bucket_cors("photos").empty());
    EXPECT_EQ(admin_call("DELETE", "/photos?cors").status, 204);
}

// A byte that is not UTF-8 used to be stored as it came and then fail as a 500 when the
// configuration was written as JSON.
TEST_F(SubresourceTest, DocumentsThatAreNotUtf8AreMalformed) {
    storage().create_bucket("photos");
    const std::string latin1_origin = "http:/\xe9/a";
    struct Case {
        std::string target;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{
             {"/photos?cors", "<CORSConfiguration><CORSRule><AllowedOrigin>" + latin1_origin +
                                  "</AllowedOrigin><AllowedMethod>PUT</AllowedMethod></CORSRule></CORSConfiguration>"},
             {"/photos?tagging", "<Tagging><TagSet><Tag><Key>k</Key><Value>caf\xe9</Value></Tag></TagSet></Tagging>"},
             {"/photos?lifecycle", "<LifecycleConfiguration><Rule><ID>\xc0\xaf</ID><Status>Enabled</Status>"
                                   "<Expiration><Days>1</Days></Expiration></Rule></LifecycleConfiguration>"},
             {"/photos?encryption", "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault>"
                                    "<SSEAlgorithm>aws:kms</SSEAlgorithm><KMSMasterKeyID>\xed\xa0\x80</KMSMasterKeyID>"
                                    "</ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>"},
             {"/photos?delete", "<Delete><Object><Key>\xff</Key></Object></Delete>"},
         }) {
        SCOPED_TRACE(c.target);
        // The bulk-delete target takes POST and every configuration target takes PUT; each body
        // carries bytes that are not valid UTF-8 in a text field.
        auto r = admin_call(c.target.ends_with("delete") ? "POST" : "PUT", c.target, {}, c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(code_of(r), "MalformedXML");
    }
    // The refused CORS document was not stored.
    EXPECT_TRUE(storage().get_bucket_cors("photos").empty());
}

// No configuration answers 404 with the ServerSideEncryptionConfigurationNotFoundError code.
TEST_F(SubresourceTest, DefaultEncryptionRoundTrip) {
    storage().create_bucket("photos");
    auto r = admin_call("GET", "/photos?encryption");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(code_of(r), "ServerSideEncryptionConfigurationNotFoundError");
    EXPECT_EQ(message_of(r), "No server-side encryption configuration found");

    r = admin_call("PUT", "/photos?encryption", {},
                   "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault>"
                   "<SSEAlgorithm>aws:kms</SSEAlgorithm><KMSMasterKeyID>key-1</KMSMasterKeyID>"
                   "</ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>");
    EXPECT_EQ(r.status, 204);
    // The stored rule is rendered back in the same element order as sent.
    EXPECT_EQ(body_of(admin_call("GET", "/photos?encryption")),
              "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault>"
              "<SSEAlgorithm>aws:kms</SSEAlgorithm><KMSMasterKeyID>key-1</KMSMasterKeyID>"
              "</ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>");

    // DELETE is not supported here: 405 with an Allow header naming GET and PUT.
    r = admin_call("DELETE", "/photos?encryption");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.get_or("Allow"), "GET, PUT");

    r = admin_call("PUT", "/photos?encryption", {}, "<ServerSideEncryptionConfiguration />");
    EXPECT_EQ(message_of(r), "At least one Rule is required");
    // An empty body removes the configuration, so the next GET is 404 again.
    EXPECT_EQ(admin_call("PUT", "/photos?encryption", {}, "").status, 204);
    EXPECT_EQ(admin_call("GET", "/photos?encryption").status, 404);
}

// Unlike the other configurations, a lifecycle PUT answers 200 with an empty body, and GET returns
// the document exactly as sent, xmlns included.
TEST_F(SubresourceTest, LifecycleRoundTripAnswers200OnPut) {
    storage().create_bucket("photos");
    const std::string document =
        "<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Rule><ID>r1</ID><Filter>"
        "<Prefix>logs/</Prefix></Filter><Status>Disabled</Status><Expiration><Days>30</Days></Expiration></Rule>"
        "</LifecycleConfiguration>";
    auto r = admin_call("GET", "/photos?lifecycle");
    EXPECT_EQ(code_of(r), "NoSuchLifecycleConfiguration");
    EXPECT_EQ(message_of(r), "The lifecycle configuration does not exist");

    r = admin_call("PUT", "/photos?lifecycle", {}, document);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), "");
    r = admin_call("GET", "/photos?lifecycle");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), document);

    // A non-numeric Days is refused; a blank body is refused as missing; neither replaces the
    // stored document.
    r = admin_call("PUT", "/photos?lifecycle", {},
                   "<LifecycleConfiguration><Rule><Expiration><Days>x</Days></Expiration></Rule></LifecycleConfiguration>");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(code_of(r), "MalformedXML");
    r = admin_call("PUT", "/photos?lifecycle", {}, " ");
    EXPECT_EQ(message_of(r), "Request body is required");
    EXPECT_EQ(body_of(admin_call("GET", "/photos?lifecycle")), document);

    // An empty rule list is stored, and reads as no configuration.
    EXPECT_EQ(admin_call("PUT", "/photos?lifecycle", {}, "<LifecycleConfiguration />").status, 200);
    EXPECT_EQ(admin_call("GET", "/photos?lifecycle").status, 404);
    EXPECT_EQ(admin_call("DELETE", "/photos?lifecycle").status, 204);
    EXPECT_EQ(code_of(admin_call("GET", "/missing?lifecycle")), "NoSuchBucket");
}

// The object "12345" gives a usage of 5 bytes and 1 object in the report.
TEST_F(SubresourceTest, QuotaIsReplacedWholeAndReportsUsage) {
    storage().create_bucket("photos");
    put("photos", "a.txt", "12345");
    const HeaderList json = {{"Content-Type", "application/json"}};
    auto r = admin_call("GET", "/photos?quota");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(code_of(r), "NoSuchQuotaConfiguration");
    EXPECT_EQ(message_of(r), "No quota configuration found");

    EXPECT_EQ(admin_call("PUT", "/photos?quota", json, R"({"max_objects": 10})").status, 204);
    r = admin_call("GET", "/photos?quota");
    EXPECT_EQ(r.status, 200);
    // The request field is max_size_bytes but the report calls it max_bytes; a limit not given is
    // reported as null.
    EXPECT_EQ(body_of(r), R"({"quota":{"max_bytes":null,"max_objects":10},"usage":{"bytes":5,"objects":1}})");

    // Each PUT replaces the whole quota, so setting only max_size_bytes clears the earlier
    // max_objects of 10.
    EXPECT_EQ(admin_call("PUT", "/photos?quota", json, R"({"max_size_bytes": 1000})").status, 204);
    auto quota = storage().get_bucket_quota("photos");
    EXPECT_EQ(quota.max_bytes, 1000u);
    EXPECT_FALSE(quota.max_objects.has_value());

    struct Refusal {
        HeaderList headers;
        std::string body, code, message;
    };
    // A negative size is InvalidArgument; an empty object, a non-object, or a missing JSON
    // Content-Type is MalformedRequest; a body whose only limit is null is InvalidArgument.
    for (const auto& c : std::vector<Refusal>{
             {json, R"({"max_size_bytes": -1})", "InvalidArgument", "max_size_bytes must be non-negative"},
             {json, "{}", "MalformedRequest", "Request body must be JSON with quota limits"},
             {json, "[1]", "MalformedRequest", "Request body must be JSON with quota limits"},
             {{}, R"({"max_objects": 1})", "MalformedRequest", "Request body must be JSON with quota limits"},
             {json, R"({"max_objects": null})", "InvalidArgument",
              "At least one of max_size_bytes or max_objects is required"}}) {
        r = admin_call("PUT", "/photos?quota", c.headers, c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(code_of(r), c.code) << c.body;
        EXPECT_EQ(message_of(r), c.message) << c.body;
    }
    // None of the refusals touched the stored 1000-byte limit.
    EXPECT_EQ(storage().get_bucket_quota("photos").max_bytes, 1000u);

    // DELETE answers 204 even when no quota is set, as the second DELETE shows.
    EXPECT_EQ(admin_call("DELETE", "/photos?quota").status, 204);
    EXPECT_EQ(admin_call("GET", "/photos?quota").status, 404);
    EXPECT_EQ(admin_call("DELETE", "/photos?quota").status, 204);
    EXPECT_EQ(code_of(admin_call("GET", "/missing?quota")), "NoSuchBucket");
}

// The user holds list, read and write on "photos" but no `policy`, and is still refused each
// configuration; anonymous callers get "Missing credentials" first.
TEST_F(SubresourceTest, ConfigurationNeedsCredentialsAndThePolicyAction) {
    storage().create_bucket("photos");
    // Every configuration handler wants credentials and the `policy` action.
    add_user("AKIDLISTER0000000001", "lister-secret-0123456789abcdefgh",
             util::Json::parse(R"([{"bucket": "photos", "actions": ["list", "read", "write"]}])"));
    HeaderList lister = {{"X-Access-Key", "AKIDLISTER0000000001"}, {"X-Secret-Key", "lister-secret-0123456789abcdefgh"}};
    for (std::string sub : {"versioning", "tagging", "cors", "encryption", "lifecycle", "quota", "acl"}) {
        auto anonymous = call("GET", "/photos?" + sub);
        EXPECT_EQ(anonymous.status, 403) << sub;
        EXPECT_EQ(message_of(anonymous), "Missing credentials") << sub;
        EXPECT_EQ(code_of(call("GET", "/photos?" + sub, lister)), "AccessDenied") << sub;
    }
}

// Three writes of "a" with versioning on leave a current version plus two archived ones, which
// list_object_versions returns; "b" has only its current version.
TEST_F(SubresourceTest, VersionListingPagesByKeyMarker) {
    storage().create_bucket("photos");
    storage().set_bucket_versioning("photos", true);
    put("photos", "a", "one");
    put("photos", "a", "two");
    put("photos", "a", "three");
    put("photos", "b", "bee");
    auto versions = storage().list_object_versions("photos", "a");
    ASSERT_EQ(versions.size(), 2u);

    // With max-keys=2 the page holds the current "a" (VersionId null, IsLatest true) and
    // versions[0], and leaves out versions[1].
    auto r = admin_call("GET", "/photos?versions&max-keys=2");
    ASSERT_EQ(r.status, 200);
    std::string page = body_of(r);
    EXPECT_TRUE(page.starts_with("<ListVersionsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                                 "<Name>photos</Name><Prefix /><KeyMarker /><MaxKeys>2</MaxKeys><Version><Key>a</Key>"
                                 "<VersionId>null</VersionId><IsLatest>true</IsLatest>"))
        << page;
    EXPECT_NE(page.find("<Version><Key>a</Key><VersionId>" + versions[0].version_id +
                        "</VersionId><IsLatest>false</IsLatest><LastModified>" + versions[0].archived_at +
                        "</LastModified><ETag>\"" + versions[0].etag + "\"</ETag><Size>3</Size>"
                        "<StorageClass>STANDARD</StorageClass><Owner><ID>local-owner</ID>"
                        "<DisplayName>Local Owner</DisplayName></Owner></Version>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find(versions[1].version_id), std::string::npos);
    // A truncated page gives both markers, the key and the last version id shown, so the next page
    // can resume inside the same key.
    EXPECT_TRUE(page.ends_with("<IsTruncated>true</IsTruncated><NextKeyMarker>a</NextKeyMarker><NextVersionIdMarker>" +
                               versions[0].version_id + "</NextVersionIdMarker></ListVersionsResult>"));

    // Sending both markers back resumes inside the key, so its older version is not lost.
    page = body_of(admin_call("GET", "/photos?versions&max-keys=2&key-marker=a&version-id-marker=" +
                                         versions[0].version_id));
    EXPECT_NE(page.find("<KeyMarker>a</KeyMarker><VersionIdMarker>" + versions[0].version_id +
                        "</VersionIdMarker><MaxKeys>2</MaxKeys><Version><Key>a</Key><VersionId>" +
                        versions[1].version_id + "</VersionId><IsLatest>false</IsLatest>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<Version><Key>b</Key><VersionId>null</VersionId>"), std::string::npos) << page;
    EXPECT_TRUE(page.ends_with("<IsTruncated>false</IsTruncated></ListVersionsResult>")) << page;
    // version-id-marker=null resumes after the current version of "a": both archived versions
    // follow, and the current one is not repeated.
    page = body_of(admin_call("GET", "/photos?versions&key-marker=a&version-id-marker=null"));
    EXPECT_NE(page.find("<MaxKeys>1000</MaxKeys><Version><Key>a</Key><VersionId>" + versions[0].version_id +
                        "</VersionId>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<Version><Key>a</Key><VersionId>" + versions[1].version_id + "</VersionId>"),
              std::string::npos);
    EXPECT_EQ(page.find("<Key>a</Key><VersionId>null</VersionId>"), std::string::npos) << page;

    // A key marker without a version marker skips every version of "a", so the page starts at "b".
    page = body_of(admin_call("GET", "/photos?versions&key-marker=a&delimiter=/"));
    EXPECT_NE(page.find("<KeyMarker>a</KeyMarker><MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter><Version><Key>b</Key>"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<Key>a</Key>"), std::string::npos);
    EXPECT_TRUE(page.ends_with("</Version><IsTruncated>false</IsTruncated></ListVersionsResult>")) << page;

    // A non-numeric max-keys answers 400 InvalidArgument.
    r = admin_call("GET", "/photos?versions&max-keys=abc");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(code_of(r), "InvalidArgument");
    EXPECT_EQ(code_of(admin_call("GET", "/missing?versions")), "NoSuchBucket");
    EXPECT_EQ(message_of(call("GET", "/photos?versions")), "Missing credentials");

    // Anonymous callers list when the bucket policy lets everyone list.
    policies().set_policy("photos", util::Json::parse(R"({"Statement": [{"Effect": "Allow", "Principal": "*",
        "Action": "s3:ListBucket", "Resource": "arn:aws:s3:::photos"}]})"));
    EXPECT_EQ(call("GET", "/photos?versions").status, 200);
}

}  // namespace
}  // namespace harlix::s3_test
