// The body of a header-signed request is held to its signed payload hash: a hexadecimal digest is
// compared as the body streams in, a signed chunk stream is checked chunk by chunk, and a body
// that fails either check stores nothing.
#include <gmock/gmock.h>

#include "handler_fixture.hpp"
#include "s3_api/payload.hpp"

namespace harlix::s3_test {
namespace {

using s3_api::ChunkSigning;

// StreamSigner derives its signing key from the same day, region and service parts as these two
// constants, so the constants and that derivation have to change together.
constexpr const char* AMZ_DATE = "20240102T030405Z";
constexpr const char* SCOPE = "20240102/us-east-1/s3/aws4_request";
constexpr const char* EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Every test starts with the bucket "photos" created. Each helper here talks to the storage of the
// fixture that the request handler also uses.
class PayloadTest : public HandlerFixture {
protected:
    void SetUp() override {
        // The base SetUp has to run first, because storage() is only usable after it.
        HandlerFixture::SetUp();
        storage().create_bucket("photos");
    }

    // A request signed for `signed_body`'s digest, that carries `sent_body`.
    http::Request digest_signed(const std::string& method, const std::string& target, const std::string& signed_body,
                                std::string sent_body, bool upper_case_digest = false) {
        // A body starting with '{' is marked as JSON so that the bucket-policy case is parsed as
        // JSON when its digest matches.
        HeaderList headers;
        if (sent_body.starts_with('{')) headers.emplace_back("Content-Type", "application/json");
        auto request = make_request(method, target, std::move(headers), std::move(sent_body));
        // The digest comes from signed_body while the request carries sent_body. A test picks a
        // mismatch just by passing two different strings.
        std::string digest = util::sha256_hex(signed_body);
        // The upper-case option shows that the digest comparison ignores the case of the hex
        // letters.
        if (upper_case_digest) digest = util::ascii_upper(digest);
        HeaderSigner().sign(request, AMZ_DATE, digest);
        return request;
    }

    // Temporary files anywhere under the storage root (spooled bodies, objects and parts in flight).
    std::size_t temp_files() {
        // Each entry adds 0 or 1, since the comparison yields a bool. A count above zero after a
        // request means a spooled body or an object in flight was left behind.
        std::size_t n = 0;
        for (const auto& entry : fs::recursive_directory_iterator(storage().root()))
            n += entry.path().extension() == ".tmp";
        return n;
    }

    bool exists(const std::string& key) {
        // Only StorageError is read as "absent". Any other exception still fails the test.
        try {
            storage().open_object("photos", key);
            return true;
        } catch (const storage::StorageError&) {
            return false;
        }
    }
};

TEST_F(PayloadTest, HexDigestIsComparedWithTheBody) {
    // Bodies from empty to several read blocks, including ones above the size kept in memory.
    std::string big(3 * s3_api::BODY_MEMORY_LIMIT + 11, '\0');
    // Multiplying by 7 modulo 251 gives varied bytes, so a block read twice or skipped would
    // change the digest.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    std::string big_altered = big;
    // This flips the lowest bit of the middle byte, so both bodies have the same length and differ
    // in one bit.
    big_altered[big.size() / 2] ^= 1;
    struct Case {
        std::string name, signed_body, sent_body;
        bool upper_case;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"same body", "hello", "hello", false, true},
        {"digest in upper case", "hello", "hello", true, true},
        {"empty body", "", "", false, true},
        {"large body", big, big, false, true},
        {"one byte changed", "hello", "hellp", false, false},
        {"one byte more", "hello", "hello!", false, false},
        {"one byte less", "hello", "hell", false, false},
        {"large body with one bit changed", big, big_altered, false, false},
    };
    for (const auto& c : cases) {
        // Each case first writes known content, so a refused body can be seen to leave the old
        // object in place.
        put("photos", "doc.bin", "previous content");
        auto answer = send(digest_signed("PUT", "/photos/doc.bin", c.signed_body, c.sent_body, c.upper_case));
        if (c.accepted) {
            EXPECT_EQ(answer.status, 200) << c.name << ": " << body_of(answer);
            EXPECT_EQ(read("photos", "doc.bin"), c.sent_body) << c.name;
        } else {
            EXPECT_EQ(answer.status, 400) << c.name;
            EXPECT_EQ(code_of(answer), "XAmzContentSHA256Mismatch") << c.name;
            EXPECT_EQ(message_of(answer), "The provided 'x-amz-content-sha256' header does not match what was computed.")
                << c.name;
            EXPECT_EQ(read("photos", "doc.bin"), "previous content") << c.name << ": the old object stays";
        }
        // No temporary file may remain, whether the body was stored or refused.
        EXPECT_EQ(temp_files(), 0u) << c.name;
    }

    // A new key with a mismatching body does not come into being.
    auto answer = send(digest_signed("PUT", "/photos/new/key.txt", "hello", "HELLO"));
    EXPECT_EQ(code_of(answer), "XAmzContentSHA256Mismatch");
    EXPECT_FALSE(exists("new/key.txt"));
    EXPECT_FALSE(fs::exists(storage().root() / "photos" / "new"));
}

// The signed string is the framed body itself, so the digest is compared with the raw bytes and
// not the decoded payload.
TEST_F(PayloadTest, DigestOfAnAwsChunkedBodyCoversItsWholeFraming) {
    // The digest is of the body as sent; bytes after the final chunk are part of it.
    const std::string framed = "5\r\nhello\r\n0\r\nx-amz-checksum-crc32:NhCmhg==\r\n\r\n";
    // The first case only appends bytes after the final chunk, and the second only changes the
    // trailer checksum. Only the byte-identical body is accepted.
    for (const auto& [sent, accepted] :
         {std::pair{framed + "tail", false},
          std::pair{std::string("5\r\nhello\r\n0\r\nx-amz-checksum-crc32:AAAAAA==\r\n\r\n"), false},
          std::pair{framed, true}}) {
        auto request = digest_signed("PUT", "/photos/framed.txt", framed, sent);
        request.headers.set("Content-Encoding", "aws-chunked");
        auto answer = send(request);
        EXPECT_EQ(answer.status, accepted ? 200 : 400) << sent;
        EXPECT_EQ(exists("framed.txt"), accepted) << sent;
    }
}

TEST_F(PayloadTest, EveryBodyCarryingRequestIsChecked) {
    std::string upload_id = storage().initiate_multipart_upload("photos", "big.bin", std::nullopt);
    put("photos", "keep.txt", "k");
    const std::string tagging = "<Tagging><TagSet><Tag><Key>a</Key><Value>b</Value></Tag></TagSet></Tagging>";
    const std::string remove = "<Delete><Object><Key>keep.txt</Key></Object></Delete>";
    struct Case {
        std::string method, target, body;
    };
    const std::vector<Case> cases = {
        {"PUT", "/photos/big.bin?partNumber=1&uploadId=" + upload_id, "part data"},
        {"PUT", "/photos?tagging", tagging},
        {"PUT", "/photos/keep.txt?tagging", tagging},
        {"POST", "/photos?delete", remove},
        {"PUT", "/photos?versioning",
         "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>"},
        {"PUT", "/bucket-policy/photos",
         R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::photos/*"}]})"},
    };
    for (const auto& c : cases) {
        std::string altered = c.body;
        // The middle character is set to 'x', or to 'y' if it already is 'x'. The altered body
        // therefore always differs from the signed one at the same length.
        altered[altered.size() / 2] = altered[altered.size() / 2] == 'x' ? 'y' : 'x';
        auto answer = send(digest_signed(c.method, c.target, c.body, altered));
        EXPECT_EQ(answer.status, 400) << c.target;
        EXPECT_EQ(code_of(answer), "XAmzContentSHA256Mismatch") << c.target;
    }
    // None of the six refused requests had an effect: no part, no tags, keep.txt not deleted,
    // versioning still off, and no temporary files.
    EXPECT_TRUE(storage().list_multipart_parts("photos", upload_id).empty());
    EXPECT_TRUE(storage().get_bucket_tags("photos").empty());
    EXPECT_TRUE(storage().get_object_tags("photos", "keep.txt").empty());
    EXPECT_TRUE(exists("keep.txt"));
    EXPECT_FALSE(storage().is_versioning_enabled("photos"));
    EXPECT_EQ(temp_files(), 0u);

    // The same requests with their signed bodies go through.
    for (const auto& c : cases) {
        // The unaltered bodies now pass. Their effects are checked below: one stored part,
        // keep.txt deleted by the delete request, versioning enabled.
        auto answer = send(digest_signed(c.method, c.target, c.body, c.body));
        EXPECT_LT(answer.status, 300) << c.target << ": " << body_of(answer);
    }
    EXPECT_EQ(storage().list_multipart_parts("photos", upload_id).size(), 1u);
    EXPECT_FALSE(exists("keep.txt"));
    EXPECT_TRUE(storage().is_versioning_enabled("photos"));
}

// A client's signed chunk stream, made here from the primitives.
struct StreamSigner {
    // This is the SigV4 signing key. An HMAC of "AWS4" plus the secret over the day is chained
    // through the region, the service and "aws4_request".
    std::string key = [] {
        std::string k = util::hmac_sha256(std::string("AWS4") + ADMIN_SECRET, "20240102");
        for (const char* part : {"us-east-1", "s3", "aws4_request"}) k = util::hmac_sha256(k, part);
        return k;
    }();
    // This holds the last signature produced. It is seeded with the request's own signature, so
    // each chunk signature chains from the one before it.
    std::string previous;

    std::string chunk(const std::string& data) {
        // The string-to-sign has six lines: the chunk algorithm, the date, the scope, the previous
        // signature, the EMPTY_SHA256 constant and the hash of this chunk's data.
        previous = util::to_hex(util::hmac_sha256(key, std::string("AWS4-HMAC-SHA256-PAYLOAD\n") + AMZ_DATE + "\n" +
                                                           SCOPE + "\n" + previous + "\n" + EMPTY_SHA256 + "\n" +
                                                           util::sha256_hex(data)));
        char size[32];
        // The size is written in lower-case hex. For example, 70000 bytes is written "11170" and
        // "tail" is written "4".
        std::snprintf(size, sizeof size, "%zx", data.size());
        // Adding a char array to the bracketed std::string works because the right operand is
        // already a std::string.
        return size + (";chunk-signature=" + previous) + "\r\n" + data + "\r\n";
    }
};

// A request signed with STREAMING-AWS4-HMAC-SHA256-PAYLOAD whose chunks carry `parts` in order;
// `forge` may change the framed body before it is sent.
http::Request streaming_put(const std::string& target, const std::vector<std::string>& parts, bool content_encoding,
                            const std::function<void(std::string&)>& forge = {}) {
    auto request = make_request("PUT", target);
    if (content_encoding) request.headers.set("Content-Encoding", "aws-chunked");
    // The streaming marker takes the place of a payload digest in the signed request.
    HeaderSigner().sign(request, AMZ_DATE, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
    auto authorization = request.headers.get_or("Authorization");
    StreamSigner signer;
    // The text after "Signature=" (10 characters) is the request signature that the first chunk
    // chains from.
    signer.previous = authorization.substr(authorization.find("Signature=") + 10);
    std::string body;
    for (const auto& part : parts) body += signer.chunk(part);
    // A zero-length chunk ends the stream, followed by an empty trailer line.
    body += signer.chunk("") + "\r\n";
    // The forgery is applied after every signature has been computed, so any altered byte no
    // longer matches its chunk signature.
    if (forge) forge(body);
    request.set_body(std::make_unique<util::StringInputStream>(body));
    return request;
}

TEST_F(PayloadTest, SignedChunkStreamsAreVerifiedChunkByChunk) {
    const std::vector<std::string> parts = {std::string(70000, 'a'), "tail"};
    // The body is expected to be decoded with or without the Content-Encoding header.
    for (bool content_encoding : {true, false}) {
        auto answer = send(streaming_put("/photos/stream.bin", parts, content_encoding));
        EXPECT_EQ(answer.status, 200) << body_of(answer);
        EXPECT_EQ(read("photos", "stream.bin"), parts[0] + parts[1]) << "decoded also without Content-Encoding";
    }

    struct Case {
        std::string name;
        std::function<void(std::string&)> forge;
    };
    const std::vector<Case> forgeries = {
        {"data byte changed", [](std::string& b) { b[b.find("\r\n") + 100] = 'b'; }},
        {"chunk signature changed",
         [](std::string& b) {
             auto pos = b.find("chunk-signature=") + 16;
             // This flips the first hex digit of the first chunk signature between '0' and '1'.
             b[pos] = b[pos] == '0' ? '1' : '0';
         }},
        {"final chunk cut off", [](std::string& b) { b.resize(b.rfind("0;chunk-signature=")); }},
    };
    for (const auto& c : forgeries) {
        put("photos", "stream.bin", "previous content");
        auto answer = send(streaming_put("/photos/stream.bin", parts, true, c.forge));
        // Every forgery is refused as a signature failure (403), the old object stays, and nothing
        // is left in temporary files.
        EXPECT_EQ(answer.status, 403) << c.name;
        EXPECT_EQ(code_of(answer), "SignatureDoesNotMatch") << c.name;
        EXPECT_EQ(read("photos", "stream.bin"), "previous content") << c.name;
        EXPECT_EQ(temp_files(), 0u) << c.name;
    }

    // A chunk stream signed by someone else: the request's own signature does not match.
    auto request = streaming_put("/photos/other.bin", parts, true);
    HeaderSigner wrong;
    wrong.secret_key = "not-the-secret";
    // Re-signing with another secret replaces the request signature, while the chunks still chain
    // from the first one. The request itself then fails with 403.
    wrong.sign(request, AMZ_DATE, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
    EXPECT_EQ(send(request).status, 403);
    EXPECT_FALSE(exists("other.bin"));
}

TEST_F(PayloadTest, UnsignedPayloadsAndHeaderCredentialsAreUnchanged) {
    // UNSIGNED-PAYLOAD and the unsigned trailer form are taken as they are.
    auto request = make_request("PUT", "/photos/u.txt", {}, "anything");
    // With UNSIGNED-PAYLOAD the body is stored as sent, with no digest check.
    HeaderSigner().sign(request, AMZ_DATE, "UNSIGNED-PAYLOAD");
    EXPECT_EQ(send(request).status, 200);
    EXPECT_EQ(read("photos", "u.txt"), "anything");

    request = make_request("PUT", "/photos/t.txt", {{"Content-Encoding", "aws-chunked"}},
                           "3\r\nabc\r\n0\r\nx-amz-checksum-crc32:NSRBwg==\r\n\r\n");
    HeaderSigner().sign(request, AMZ_DATE, "STREAMING-UNSIGNED-PAYLOAD-TRAILER");
    EXPECT_EQ(send(request).status, 200);
    EXPECT_EQ(read("photos", "t.txt"), "abc");

    // Header credentials sign nothing: the chunk signatures of their bodies are read past.
    auto answer = admin_call("PUT", "/photos/h.txt", {{"Content-Encoding", "aws-chunked"}},
                             "2;chunk-signature=" + std::string(64, 'a') + "\r\nok\r\n0;chunk-signature=" +
                                 std::string(64, 'b') + "\r\n\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(read("photos", "h.txt"), "ok");
}

}  // namespace
}  // namespace harlix::s3_test
