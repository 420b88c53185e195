// Signature Version 4: canonical forms against known answers, and the verification rules.
#include <array>
#include <gmock/gmock.h>

#include "iam/errors.hpp"
#include "s3_api/authz.hpp"
#include "s3_api/payload.hpp"
#include "s3_api/presign.hpp"
#include "test_support.hpp"

namespace harlix::s3_test {
namespace {

using namespace s3_api;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* EXAMPLE_KEY = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* EXAMPLE_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The expected values below were produced by botocore's S3SigV4Auth / S3SigV4QueryAuth (Debian's
// 1.29 and 1.43 print the same) with the example credentials at 2013-05-24T00:00:00Z (datetime
// patched), printing the canonical request and string to sign they computed (a subclass that
// overrides string_to_sign). Case 1 is also AWS's published GET Object example.
TEST(SigV4KnownAnswers, PublishedGetObjectExample) {
    std::string headers =
        "host:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\nx-amz-content-sha256:" + std::string(EMPTY_SHA256) +
        "\nx-amz-date:20130524T000000Z\n";
    std::string canonical = canonical_request("GET", "/test.txt", "", headers,
                                              "host;range;x-amz-content-sha256;x-amz-date", EMPTY_SHA256);
    EXPECT_EQ(canonical,
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
              "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::string scope = credential_scope("20130524", "us-east-1", "s3");
    std::string to_sign = string_to_sign("20130524T000000Z", scope, canonical);
    EXPECT_EQ(to_sign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(compute_signature(_get_signature_key(EXAMPLE_SECRET, "20130524", "us-east-1", "s3"), to_sign),
              "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// Signing keys are remembered between requests: each part of the scope, and the secret, must still
// pick its own key, whatever was derived before.
TEST(SigV4KnownAnswers, SigningKeyFollowsEverySecretAndScopePart) {
    auto derive = [](std::string secret, std::string date, std::string region, std::string service) {
        return _sign(_sign(_sign(_sign("AWS4" + secret, date), region), service), "aws4_request");
    };
    const std::vector<std::array<std::string, 4>> scopes = {
        {EXAMPLE_SECRET, "20130524", "us-east-1", "s3"}, {"other-secret", "20130524", "us-east-1", "s3"},
        {EXAMPLE_SECRET, "20130525", "us-east-1", "s3"}, {EXAMPLE_SECRET, "20130524", "eu-west-1", "s3"},
        {EXAMPLE_SECRET, "20130524", "us-east-1", "sts"}, {EXAMPLE_SECRET, "20130524", "us-east-", "1s3"},
    };
    for (int round = 0; round < 2; ++round)
        for (const auto& [secret, date, region, service] : scopes)
            EXPECT_EQ(_get_signature_key(secret, date, region, service), derive(secret, date, region, service))
                << secret << " " << date << " " << region << " " << service << " round " << round;
}

class SigV4Test : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        add_user(EXAMPLE_KEY, EXAMPLE_SECRET, util::Json::parse(R"([{"bucket": "*", "actions": ["*"]}])"));
    }

    // The outcome of the credential check: the principal's key, or the AccessDenied message.
    std::string check(http::Request& request) {
        Access access = _require_principal(*api_, request);
        if (access.allowed()) return "principal " + access.principal->access_key;
        auto body = body_of(*access.denied);
        auto start = body.find("<Message>") + 9;
        EXPECT_EQ(access.denied->status, 403);
        EXPECT_THAT(body, HasSubstr("<Code>AccessDenied</Code>"));
        return body.substr(start, body.find("</Message>") - start);
    }
    std::string check(http::Request&& request) { return check(request); }

    http::Request signed_get(const std::string& target, const std::string& amz_date,
                             const HeaderSigner& signer = HeaderSigner()) {
        auto request = make_request("GET", target);
        signer.sign(request, amz_date, std::string(EMPTY_SHA256));
        return request;
    }
};

TEST_F(SigV4Test, VerifiesABotocoreSignedPutWithAnyRegion) {
    // botocore, case 2: PUT with a body, a header with extra white space, an encoded key and a
    // sub-resource, signed for eu-west-1 while AWS_REGION is us-east-1.
    now = std::chrono::sys_days{std::chrono::year{2013} / 5 / 24} + std::chrono::minutes(5);
    const std::string authorization =
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/eu-west-1/s3/aws4_request, "
        "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-color, "
        "Signature=cfb6de7f3afc0f09210bd31518d27be0f9f9eba96120ac258fb9d243a23328c4";
    auto put = [&](const std::string& auth) {
        return make_request("PUT", "/photos/a%20b/c%2Bd.txt?tagging",
                            {{"Host", "localhost:5000"},
                             {"Content-Type", "text/plain"},
                             {"X-Amz-Meta-Color", "  blue   sky "},
                             {"X-Amz-Date", "20130524T000000Z"},
                             {"X-Amz-Content-SHA256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
                             {"Authorization", auth}},
                            "hello");
    };
    EXPECT_EQ(check(put(authorization)), std::string("principal ") + EXAMPLE_KEY);
    // The same request with one byte of the signature changed, or upper-cased, is refused.
    for (std::string bad : {authorization.substr(0, authorization.size() - 1) + "5",
                            authorization.substr(0, authorization.find("Signature=")) +
                                "Signature=CFB6DE7F3AFC0F09210BD31518D27BE0F9F9EBA96120AC258FB9D243A23328C4"}) {
        EXPECT_EQ(check(put(bad)), "SignatureDoesNotMatch");
    }
}

TEST_F(SigV4Test, VerifiesABotocorePresignedUrl) {
    // botocore, case 3: a presigned GET valid for 3600 seconds.
    std::string target =
        "/photos/a%20b.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-"
        "east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-"
        "Signature=7b4b8d9972cc3e5419091481e81553dc047f281b064fbb8f951f39beea175c41";
    auto base = std::chrono::sys_days{std::chrono::year{2013} / 5 / 24};
    auto request = make_request("GET", target, {{"Host", "localhost:5000"}});
    EXPECT_EQ(canonical_query(request.query, "X-Amz-Signature"),
              "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
              "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host");
    now = base + std::chrono::seconds(3600);
    EXPECT_EQ(check(make_request("GET", target, {{"Host", "localhost:5000"}})), std::string("principal ") + EXAMPLE_KEY);
    now = base + std::chrono::seconds(3601);
    EXPECT_EQ(check(make_request("GET", target, {{"Host", "localhost:5000"}})), "Request expired");
    now = base;
    EXPECT_EQ(check(make_request("GET", target, {{"Host", "other:5000"}})), "SignatureDoesNotMatch");
}

TEST_F(SigV4Test, CanonicalQueryDecodesThenEncodes) {
    struct Case {
        std::string raw, canonical;
    };
    const std::vector<Case> cases = {
        {"prefix=a+b", "prefix=a%20b"},
        {"prefix=a%2Bb", "prefix=a%2Bb"},
        {"tagging", "tagging="},
        {"b=2&a=1&a=0&A=x", "A=x&a=0&a=1&b=2"},
        {"key=%E2%82%AC/~x", "key=%E2%82%AC%2F~x"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonical_query(http::parse_query(c.raw)), c.canonical) << c.raw;
    EXPECT_EQ(_canonical_uri("photos", std::string_view("a b//c+d/é")), "/photos/a%20b//c%2Bd/%C3%A9");
    EXPECT_EQ(_canonical_uri("photos"), "/photos");
}

TEST_F(SigV4Test, AuthorizationHeaderGrammar) {
    struct Case {
        std::string header;
        bool matches;
    };
    const std::string good = "AWS4-HMAC-SHA256 Credential=AK/20240102/us-east-1/s3/aws4_request, "
                             "SignedHeaders=host;x-amz-date, Signature=abc";
    const std::vector<Case> cases = {
        {good, true},
        // s3cmd writes the commas without spaces.
        {"AWS4-HMAC-SHA256 Credential=AK/20240102/us-east-1/s3/aws4_request,SignedHeaders=host;x-amz-date,Signature=abc",
         true},
        {"AWS4-HMAC-SHA256 Credential=AK/20240102/us-east-1/s3/aws4_request,  SignedHeaders=host, Signature=abc", true},
        {"AWS4-HMAC-SHA256 Credential=AK/20240102/us-east-1/s3/aws4_request SignedHeaders=host, Signature=abc", false},
        {"AWS4-HMAC-SHA256 Credential=AK/20240102/us-east-1/s3/aws4_request, SignedHeaders=host; Signature=abc", false},
        {"AWS4-HMAC-SHA256  Credential=AK/20240102/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=abc", false},
        {"AWS4-HMAC-SHA256 Credential=AK/20240102/us-east-1/aws4_request, SignedHeaders=host, Signature=abc", false},
        {"AWS4-HMAC-SHA256 Credential=AK/20240102/us-east-1/s3/aws4_requestX, SignedHeaders=host, Signature=abc", false},
        {"AWS4-HMAC-SHA256 Credential=AK/20240102/us-east-1/s3/aws4_request, SignedHeaders=, Signature=abc", false},
        {"AWS4-HMAC-SHA256 Credential=AK/20240102/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=", false},
        {" " + good, false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_authorization(c.header).has_value(), c.matches) << c.header;
    auto parsed = parse_authorization(good);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->access_key, "AK");
    EXPECT_EQ(parsed->region, "us-east-1");
    EXPECT_EQ(parsed->signed_headers, "host;x-amz-date");
    EXPECT_EQ(parsed->signature, "abc");

    // A header off the grammar counts as no signature: without header credentials that is
    // "Missing credentials".
    auto request = make_request("GET", "/", {{"Authorization", cases[3].header}});
    EXPECT_EQ(check(request), "Missing credentials");
}

TEST_F(SigV4Test, RequestTimeWindowIs900SecondsBothWays) {
    struct Case {
        std::chrono::seconds offset;  // request time relative to the server's clock
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{std::chrono::seconds(-899), true},
                                           {std::chrono::seconds(-900), true},
                                           {std::chrono::seconds(-901), false},
                                           {std::chrono::seconds(899), true},
                                           {std::chrono::seconds(901), false}}) {
        auto request = signed_get("/", format_amz_date(now + c.offset));
        EXPECT_EQ(check(request), c.accepted ? std::string("principal ") + ADMIN_KEY
                                             : "Request timestamp too old or too far in the future")
            << c.offset.count();
    }
}

TEST_F(SigV4Test, DateHeaderStandsInForXAmzDate) {
    HeaderSigner signer;
    signer.signed_headers = {"host", "date"};
    auto request = make_request("GET", "/");
    signer.sign(request, "20240102T030405Z", std::string(EMPTY_SHA256), "Date");
    EXPECT_EQ(check(request), std::string("principal ") + ADMIN_KEY);

    request = make_request("GET", "/");
    signer.sign(request, "Tue, 02 Jan 2024 03:04:05 GMT", std::string(EMPTY_SHA256), "Date");
    EXPECT_EQ(check(request), "Invalid X-Amz-Date format");

    request = signed_get("/", "20240102T030405Z");
    request.headers.remove("X-Amz-Date");
    EXPECT_EQ(check(request), "Missing Date header");
}

TEST_F(SigV4Test, RefusalsInVerificationOrder) {
    HeaderSigner unsigned_host;
    unsigned_host.signed_headers = {"x-amz-date", "x-amz-content-sha256"};
    EXPECT_EQ(check(signed_get("/", "20240102T030405Z", unsigned_host)), "Required headers not signed");

    HeaderSigner unknown;
    unknown.access_key = "NOSUCHKEY";
    EXPECT_EQ(check(signed_get("/", "20240102T030405Z", unknown)), "Invalid access key");

    HeaderSigner wrong_secret;
    wrong_secret.secret_key = "not-the-secret";
    EXPECT_EQ(check(signed_get("/", "20240102T030405Z", wrong_secret)), "SignatureDoesNotMatch");

    // A failing signature is final: valid header credentials next to it are not tried.
    auto request = signed_get("/", "20240102T030405Z", wrong_secret);
    request.headers.set("X-Access-Key", ADMIN_KEY);
    request.headers.set("X-Secret-Key", ADMIN_SECRET);
    EXPECT_EQ(check(request), "SignatureDoesNotMatch");
}

TEST_F(SigV4Test, PayloadHashHeaderIsTakenAsSentAndTheBodyIsNotRead) {
    for (std::string hash : {std::string("UNSIGNED-PAYLOAD"), std::string("STREAMING-AWS4-HMAC-SHA256-PAYLOAD"),
                             std::string("STREAMING-UNSIGNED-PAYLOAD-TRAILER"), std::string(64, '0')}) {
        std::size_t reads = 0;
        auto request = make_request("PUT", "/photos/a.txt");
        request.set_body(std::make_unique<CountingStream>("some body", reads));
        HeaderSigner().sign(request, "20240102T030405Z", hash);
        EXPECT_EQ(check(request), std::string("principal ") + ADMIN_KEY) << hash;
        EXPECT_EQ(reads, 0u) << hash;
    }
}

TEST_F(SigV4Test, BodyWithoutHashHeaderIsHashedOnceAndReplayed) {
    struct Case {
        std::size_t size;
        bool spooled;
    };
    for (const auto& c : std::vector<Case>{{0, false}, {5, false}, {BODY_MEMORY_LIMIT, false},
                                           {BODY_MEMORY_LIMIT + 1, true}, {3 * BODY_MEMORY_LIMIT + 17, true}}) {
        std::string body(c.size, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
        std::size_t reads = 0;
        auto request = make_request("PUT", "/photos/a.txt");
        request.set_body(std::make_unique<CountingStream>(body, reads));
        HeaderSigner signer;
        signer.signed_headers = {"host", "x-amz-date"};
        signer.body_hash = util::sha256_hex(body);
        signer.sign(request, "20240102T030405Z", std::nullopt);

        auto spool = dir_.path() / "data" / ".harlix.sys" / "tmp";
        resolve_principal(*api_, request);  // the hook, then the handler's own check
        ASSERT_TRUE(request.context.principal) << c.size;
        EXPECT_EQ(check(request), std::string("principal ") + ADMIN_KEY) << c.size;
        EXPECT_EQ(reads, c.size) << "the body is read from the connection once";
        std::size_t spooled_files = 0;
        for (const auto& entry : fs::directory_iterator(spool)) spooled_files += entry.path().extension() == ".tmp";
        EXPECT_EQ(spooled_files, c.spooled ? 1u : 0u) << c.size;
        EXPECT_EQ(request.body().read_all(), body) << "the operation reads the same bytes";

        request.replace_body(std::make_unique<util::StringInputStream>(""));
        std::size_t left = 0;
        for (const auto& entry : fs::directory_iterator(spool)) left += entry.path().extension() == ".tmp";
        EXPECT_EQ(left, 0u) << "the spooled copy goes with the request";
    }
}

TEST_F(SigV4Test, QueryVerificationRules) {
    auto base_url = [&](std::int64_t expires) {
        iam::Principal admin = *iam().get_principal(ADMIN_KEY);
        auto origin = make_request("POST", "/presign/photos/a.txt");
        return _generate_presigned_url(*api_, origin, admin, ADMIN_SECRET, "GET", "photos", "a.txt", expires);
    };
    auto target_of = [](const std::string& url) { return url.substr(url.find("/photos")); };

    // A lifetime beyond 7 days passes the query verification while it lasts ...
    auto long_lived = target_of(base_url(1000000));
    now += std::chrono::seconds(999999);
    EXPECT_EQ(check(make_request("GET", long_lived)), std::string("principal ") + ADMIN_KEY);
    // ... but never the stricter validation.
    try {
        _validate_presigned_request(*api_, make_request("GET", long_lived), "read", "photos", "a.txt");
        ADD_FAILURE() << "accepted";
    } catch (const iam::IamError& e) {
        EXPECT_STREQ(e.what(), "Expiration must be between 1 second and 7 days");
    }
    now = test_epoch();

    struct Case {
        std::string from, to, expected;
    };
    auto url = target_of(base_url(60));
    const std::vector<Case> cases = {
        {"X-Amz-Expires=60", "X-Amz-Expires=abc", "Signature verification failed"},
        {"X-Amz-Expires=60", "X-Amz-Expires=", "Missing credentials"},
        {"X-Amz-Credential=", "X-Amz-Credential=extra%2F", "Invalid Credential format"},
        {"X-Amz-Date=", "X-Amz-Date=2024-01-02", "Invalid Date format"},
        {"X-Amz-Credential=", "X-Amz-Credential=NOBODY", "Invalid access key"},
        {"X-Amz-Expires=60", "X-Amz-Expires=61", "SignatureDoesNotMatch"},
    };
    for (const auto& c : cases) {
        std::string target = url;
        auto pos = target.find(c.from);
        ASSERT_NE(pos, std::string::npos) << c.from;
        target.replace(pos, c.from.size(), c.to);
        if (c.to == "X-Amz-Date=2024-01-02") target.erase(pos + c.to.size(), 16);
        if (c.to == "X-Amz-Credential=NOBODY") target.erase(pos + c.to.size(), std::string(ADMIN_KEY).size());
        EXPECT_EQ(check(make_request("GET", target)), c.expected) << target;
    }
    now += std::chrono::seconds(61);
    EXPECT_EQ(check(make_request("GET", url)), "Request expired");
}

TEST_F(SigV4Test, StricterValidationRules) {
    settings["API_BASE_URL"] = "https://s3.example.com:8443/base";
    build();
    iam::Principal admin = *iam().get_principal(ADMIN_KEY);
    auto origin = make_request("POST", "/presign/photos/a%20b.txt");
    std::string url = _generate_presigned_url(*api_, origin, admin, ADMIN_SECRET, "PUT", "photos", "a b.txt", 300);
    ASSERT_EQ(url.rfind("https://s3.example.com:8443/photos/a%20b.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&"
                        "X-Amz-Content-Sha256=UNSIGNED-PAYLOAD&X-Amz-Credential=",
                        0),
              0u)
        << url;
    std::string target = url.substr(url.find("/photos"));

    auto validate = [&](const std::string& t) -> std::string {
        try {
            return "principal " +
                   _validate_presigned_request(*api_, make_request("PUT", t, {{"Host", "127.0.0.1:5000"}}), "write",
                                               "photos", "a b.txt")
                       .access_key;
        } catch (const iam::IamError& e) {
            return e.what();
        }
    };
    // The request reaches another host name than the one signed: only the stricter check passes.
    EXPECT_EQ(check(make_request("PUT", target, {{"Host", "127.0.0.1:5000"}})), "SignatureDoesNotMatch");
    EXPECT_EQ(validate(target), std::string("principal ") + ADMIN_KEY);

    struct Case {
        std::string from, to, expected;
    };
    const std::vector<Case> cases = {
        {"X-Amz-Algorithm=AWS4-HMAC-SHA256", "X-Amz-Algorithm=AWS4-HMAC-SHA1", "Unsupported signing algorithm"},
        {"X-Amz-Expires=300", "X-Amz-Expires=", "Malformed presigned URL"},
        {"%2Faws4_request", "%2Faws4_requesx", "Invalid credential scope"},
        {"%2Fus-east-1%2F", "%2Feu-west-1%2F", "Credential scope mismatch"},
        {"X-Amz-Expires=300", "X-Amz-Expires=x", "Invalid expiration"},
        {"X-Amz-Expires=300", "X-Amz-Expires=0", "Expiration must be between 1 second and 7 days"},
        {"X-Amz-Expires=300", "X-Amz-Expires=604801", "Expiration must be between 1 second and 7 days"},
        {"X-Amz-Date=2024", "X-Amz-Date=x024", "Invalid X-Amz-Date"},
        {"X-Amz-Expires=300", "X-Amz-Expires=301", "Signature mismatch"},
    };
    for (const auto& c : cases) {
        std::string t = target;
        auto pos = t.find(c.from);
        ASSERT_NE(pos, std::string::npos) << c.from;
        t.replace(pos, c.from.size(), c.to);
        EXPECT_EQ(validate(t), c.expected) << t;
    }
    now += std::chrono::seconds(301);
    EXPECT_EQ(validate(target), "Presigned URL expired");
}

TEST_F(SigV4Test, HeaderCredentialsAndTheLockout) {
    // Resolution and the handler's check each try the pair, so every request counts twice.
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i) {
        auto response = send(make_request("GET", "/", {{"X-Access-Key", ADMIN_KEY}, {"X-Secret-Key", "wrong"}}));
        EXPECT_EQ(response.status, 403);
        auto body = body_of(response);
        auto start = body.find("<Message>") + 9;
        answers.push_back(body.substr(start, body.find("</Message>") - start));
    }
    EXPECT_EQ(answers[0], "Invalid credentials");
    EXPECT_EQ(answers[1], "Invalid credentials");
    EXPECT_THAT(answers[2], HasSubstr("Access temporarily locked. Try again in "));

    EXPECT_EQ(check(make_request("GET", "/", {{"X-Access-Key", EXAMPLE_KEY}})), "Missing credentials");
    EXPECT_EQ(check(make_request("GET", "/", {{"X-Access-Key", EXAMPLE_KEY}, {"X-Secret-Key", EXAMPLE_SECRET}})),
              std::string("principal ") + EXAMPLE_KEY);
    EXPECT_EQ(check(make_request("GET", "/")), "Missing credentials");
}

TEST_F(SigV4Test, ResolutionFeedsTheRateLimitKey) {
    auto request = signed_get("/", "20240102T030405Z");
    send(request);
    ASSERT_TRUE(request.context.principal);
    EXPECT_EQ(app::Application::get_rate_limit_key(request), ADMIN_KEY);

    HeaderSigner wrong;
    wrong.secret_key = "bad";
    auto refused = signed_get("/", "20240102T030405Z", wrong);
    send(refused);
    EXPECT_FALSE(refused.context.principal);
    EXPECT_EQ(app::Application::get_rate_limit_key(refused), "127.0.0.1");
}

TEST_F(SigV4Test, MismatchIsLoggedWithoutSecrets) {
    HeaderSigner wrong;
    wrong.secret_key = "not-the-secret";
    wrong.signed_headers = {"host", "x-amz-content-sha256", "x-amz-date", "x-secret-key"};
    auto request = make_request("GET", "/?x-id=ListBuckets", {{"X-Secret-Key", ADMIN_SECRET}});
    wrong.sign(request, "20240102T030405Z", std::string(EMPTY_SHA256));
    std::string authorization = request.headers.get_or("Authorization");
    std::string signing_key = util::to_hex(_get_signature_key(ADMIN_SECRET, "20240102", "us-east-1", "s3"));

    ::testing::internal::CaptureStdout();
    auto response = send(request);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(response.status, 403);
    EXPECT_THAT(body_of(response), HasSubstr("<Message>SignatureDoesNotMatch</Message>"));
    EXPECT_THAT(log, HasSubstr("| ERROR | "));
    EXPECT_THAT(log, HasSubstr("Signature mismatch for /\n"));
    EXPECT_THAT(log, HasSubstr("Canonical URI: /\n"));
    EXPECT_THAT(log, HasSubstr("x-secret-key:[redacted]"));
    EXPECT_THAT(log, Not(HasSubstr(ADMIN_SECRET)));
    EXPECT_THAT(log, Not(HasSubstr(signing_key)));
    EXPECT_THAT(log, Not(HasSubstr(authorization)));
    EXPECT_THAT(log, Not(HasSubstr(authorization.substr(authorization.find("Signature=") + 10))));
}

// Four-digit years reach far past what the clock holds; converting such a date used to overflow
// (found by fuzzing with X-Amz-Date 60480204T030405Z).
TEST(SigV4Dates, DatesTheClockCannotHoldAreRefused) {
    using namespace std::chrono;
    EXPECT_EQ(parse_amz_date("20240102T030405Z"), test_epoch());
    EXPECT_EQ(parse_amz_date("22620411T234716Z"),
              sys_days{year{2262} / 4 / 11} + hours(23) + minutes(47) + seconds(16));
    for (const char* text : {"60480204T030405Z", "22620411T234717Z", "99991231T235959Z", "00010101T000000Z",
                             "16770921T001243Z"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_amz_date(text), std::nullopt);
    }
}

}  // namespace
}  // namespace harlix::s3_test
