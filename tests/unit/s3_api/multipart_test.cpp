// Multipart uploads through the whole request pipeline, and the completion document.
#include <gtest/gtest.h>

#include "handler_fixture.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/multipart_documents.hpp"
#include "util/encoding.hpp"
#include "util/hash.hpp"
#include "util/time.hpp"

namespace harlix::s3_test {
namespace {

// Fixture that sends multipart requests as the admin through the whole handler pipeline, with a
// bucket named "photos" created before each test.
class MultipartTest : public HandlerFixture {
protected:
    // The base SetUp runs first so that storage() is ready before the bucket is created.
    void SetUp() override {
        HandlerFixture::SetUp();
        storage().create_bucket("photos");
    }

    // Starts an upload for key and returns the text of the UploadId element from the XML answer.
    // Extra headers, such as x-amz-meta-*, go with the initiate request, which is how metadata
    // reaches the finished object. A non-200 answer is recorded as a failure, but whatever element
    // yields is still returned.
    std::string initiate(const std::string& key, HeaderList extra = {}) {
        auto r = admin_call("POST", "/photos/" + key + "?uploads", std::move(extra));
        EXPECT_EQ(r.status, 200);
        return element(body_of(r), "UploadId");
    }

    // Sends one part as a PUT with partNumber and uploadId in the query. The part number is a
    // string so that tests can pass malformed numbers. The raw response is returned so callers can
    // check its status and ETag.
    http::Response upload(const std::string& key, const std::string& upload_id, const std::string& part,
                          std::string data, HeaderList extra = {}) {
        return admin_call("PUT", "/photos/" + key + "?partNumber=" + part + "&uploadId=" + upload_id,
                          std::move(extra), std::move(data));
    }

    // Hex MD5 of data, the form a part's quoted ETag header carries and the form written into
    // completion documents.
    static std::string md5_hex(const std::string& data) {
        util::Md5 md5;
        md5.update(data);
        return md5.hex_digest();
    }
};

// The completion parser keeps parts in the order they are written, not sorted, so part 2 stays
// first. A Part with no PartNumber element is dropped, whitespace around the number is trimmed ("
// 1 " becomes 1) and quotes around an ETag are removed. An empty PartNumber element gives 0 with
// an empty ETag rather than an error.
TEST(CompletionDocument, PartsInDocumentOrder) {
    auto parts = s3_api::_parse_complete_document(
        "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<Part><PartNumber>2</PartNumber><ETag>\"abc\"</ETag></Part>"
        "<Part><ETag>skipped</ETag></Part>"
        "<Part><PartNumber> 1 </PartNumber><ETag>def</ETag></Part>"
        "<Part><PartNumber></PartNumber><ETag /></Part>"
        "</CompleteMultipartUpload>");
    // Of the four Part elements, one has no PartNumber, so three remain.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].part_number, 2);
    EXPECT_EQ(parts[0].etag, "abc");
    EXPECT_EQ(parts[1].part_number, 1);
    EXPECT_EQ(parts[1].etag, "def");
    EXPECT_EQ(parts[2].part_number, 0);
    EXPECT_EQ(parts[2].etag, "");
}

// Each refusal arrives as an S3Error with code MalformedXML and status 400. Only the message
// separates the cases: empty or unterminated input, the wrong root element, and a PartNumber that
// is not a number.
TEST(CompletionDocument, RefusalsAreMalformedXml) {
    struct Case {
        std::string body, message;
    };
    for (const auto& c : std::vector<Case>{
             {"", "Unable to parse XML document"},
             {"<CompleteMultipartUpload>", "Unable to parse XML document"},
             {"<Complete />", "Root element must be CompleteMultipartUpload"},
             {"<CompleteMultipartUpload><Part><PartNumber>one</PartNumber><ETag>x</ETag></Part>"
              "</CompleteMultipartUpload>",
              "PartNumber must be an integer"}}) {
        try {
            s3_api::_parse_complete_document(c.body);
            // This line is reached only when the parser returned instead of throwing.
            ADD_FAILURE() << "accepted " << c.body;
        } catch (const s3_api::S3Error& e) {
            EXPECT_EQ(e.code(), "MalformedXML") << c.body;
            EXPECT_EQ(e.status(), 400) << c.body;
            EXPECT_EQ(std::string(e.what()), c.message) << c.body;
        }
    }
}

// Parts are uploaded as 2 then 1 and listed in that order, yet they are joined by ascending part
// number, so "abc" and "def" give "abcdef". The final ETag is the plain MD5 of the whole content.
// ETags in the document are accepted with or without quotes.
TEST_F(MultipartTest, PartsAreAssembledInAscendingOrderWithThePlainMd5) {
    std::string id = initiate("dir/movie.bin", {{"x-amz-meta-color", "blue"}});
    // Upload ids are 32 characters long.
    ASSERT_EQ(id.size(), 32u);
    auto r = upload("dir/movie.bin", id, "2", "def");
    EXPECT_EQ(r.status, 200);
    // A part's ETag is the quoted MD5 of that part's bytes.
    EXPECT_EQ(r.headers.get_or("ETag"), "\"" + md5_hex("def") + "\"");
    EXPECT_EQ(upload("dir/movie.bin", id, "1", "abc").status, 200);

    r = admin_call("POST", "/photos/dir/movie.bin?uploadId=" + id, {},
                   "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber><ETag>\"" + md5_hex("def") +
                       "\"</ETag></Part><Part><PartNumber>1</PartNumber><ETag>" + md5_hex("abc") +
                       "</ETag></Part></CompleteMultipartUpload>");
    ASSERT_EQ(r.status, 200) << body_of(r);
    // Location joins a fixed host and port with the bucket and the key.
    EXPECT_EQ(body_of(r), "<CompleteMultipartUploadResult><Location>http://localhost:5000/photos/dir/movie.bin"
                          "</Location><Bucket>photos</Bucket><Key>dir/movie.bin</Key><ETag>\"" +
                              md5_hex("abcdef") + "\"</ETag></CompleteMultipartUploadResult>");
    EXPECT_EQ(read("photos", "dir/movie.bin"), "abcdef");
    auto metadata = storage().get_object_metadata("photos", "dir/movie.bin");
    // Metadata sent with the initiate request survives completion, and its suffix "color" is
    // stored as "Color".
    ASSERT_TRUE(metadata.find("Color"));
    EXPECT_EQ(*metadata.find("Color"), "blue");

    // The upload is gone.
    r = admin_call("GET", "/photos/dir/movie.bin?uploadId=" + id);
    EXPECT_EQ(code_of(r), "NoSuchUpload");
}

// The key comes back percent-decoded ("a%20b.txt" becomes "a b.txt") inside a document holding
// only Bucket, Key and UploadId. Initiating in a missing bucket gives 404 NoSuchBucket.
TEST_F(MultipartTest, InitiateAnswersTheUploadId) {
    auto r = admin_call("POST", "/photos/a%20b.txt?uploads");
    EXPECT_EQ(r.status, 200);
    std::string id = element(body_of(r), "UploadId");
    EXPECT_EQ(body_of(r), "<InitiateMultipartUploadResult><Bucket>photos</Bucket><Key>a b.txt</Key><UploadId>" + id +
                              "</UploadId></InitiateMultipartUploadResult>");

    r = admin_call("POST", "/missing/a.txt?uploads");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(code_of(r), "NoSuchBucket");
    EXPECT_EQ(message_of(r), "Bucket does not exist");
}

// The cases separate the checks. A non-numeric partNumber gives its own InvalidArgument. An empty
// partNumber or uploadId counts as missing. Part 0 fails a lower-bound check. A well-formed
// 32-character uploadId that was never issued gives 404 NoSuchUpload.
TEST_F(MultipartTest, PartUploadRefusals) {
    std::string id = initiate("a.bin");
    struct Case {
        std::string target;
        int status;
        std::string code, message;
    };
    for (const auto& c : std::vector<Case>{
             {"/photos/a.bin?partNumber=abc&uploadId=" + id, 400, "InvalidArgument", "partNumber must be an integer"},
             {"/photos/a.bin?partNumber=&uploadId=" + id, 400, "InvalidArgument", "uploadId and partNumber are required"},
             {"/photos/a.bin?partNumber=1&uploadId=", 400, "InvalidArgument", "uploadId and partNumber are required"},
             {"/photos/a.bin?partNumber=0&uploadId=" + id, 400, "InvalidArgument", "part_number must be >= 1"},
             {"/photos/a.bin?partNumber=1&uploadId=0123456789abcdef0123456789abcdef", 404, "NoSuchUpload",
              "Multipart upload not found"}}) {
        // Every case sends the same four-byte body, so only the query decides the outcome.
        auto r = admin_call("PUT", c.target, {}, "data");
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(code_of(r), c.code) << c.target;
        EXPECT_EQ(message_of(r), c.message) << c.target;
    }
}

// A part sent with aws-chunked encoding is decoded before it is stored. The chunk size line, its
// signature and the final zero chunk are removed, leaving "hello", whose MD5 becomes the part's
// ETag. An empty ETag element in the completion document is then accepted.
TEST_F(MultipartTest, AwsChunkedPartsAreDecoded) {
    std::string id = initiate("chunked.bin");
    auto r = upload("chunked.bin", id, "1", "5;chunk-signature=00\r\nhello\r\n0;chunk-signature=00\r\n\r\n",
                    {{"Content-Encoding", "aws-chunked"}, {"X-Amz-Decoded-Content-Length", "5"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get_or("ETag"), "\"" + md5_hex("hello") + "\"");
    r = admin_call("POST", "/photos/chunked.bin?uploadId=" + id, {},
                   "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag /></Part></CompleteMultipartUpload>");
    EXPECT_EQ(r.status, 200) << body_of(r);
    EXPECT_EQ(read("photos", "chunked.bin"), "hello");
}

// One part holding "abc" exists for every case. The causes are an empty uploadId, an empty or
// malformed document, an ETag that differs from the stored part, a part number never uploaded, a
// document with no parts and an unknown uploadId. They map to InvalidArgument, MalformedXML,
// InvalidPart and NoSuchUpload.
TEST_F(MultipartTest, CompletionRefusals) {
    std::string id = initiate("a.bin");
    upload("a.bin", id, "1", "abc");
    struct Case {
        std::string target, body;
        int status;
        std::string code, message;
    };
    // Shared start of the documents that name part 1; each case appends its own ETag text.
    const std::string one = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>";
    for (const auto& c : std::vector<Case>{
             {"/photos/a.bin?uploadId=", one + "x</ETag></Part></CompleteMultipartUpload>", 400, "InvalidArgument",
              "uploadId is required"},
             {"/photos/a.bin?uploadId=" + id, "", 400, "MalformedXML", "Unable to parse XML document"},
             {"/photos/a.bin?uploadId=" + id,
              "<CompleteMultipartUpload><Part><PartNumber>x</PartNumber><ETag /></Part></CompleteMultipartUpload>", 400,
              "MalformedXML", "PartNumber must be an integer"},
             {"/photos/a.bin?uploadId=" + id, one + "0000</ETag></Part></CompleteMultipartUpload>", 400, "InvalidPart",
              "ETag mismatch for part 1"},
             {"/photos/a.bin?uploadId=" + id,
              "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber><ETag /></Part></CompleteMultipartUpload>", 400,
              "InvalidPart", "Part 2 missing from upload"},
             {"/photos/a.bin?uploadId=" + id, "<CompleteMultipartUpload />", 400, "InvalidPart", "parts list required"},
             {"/photos/a.bin?uploadId=0123456789abcdef0123456789abcdef", one + "x</ETag></Part></CompleteMultipartUpload>",
              404, "NoSuchUpload", "Multipart upload not found"}}) {
        // Every case is a POST with a body; only the target and the document change.
        auto r = admin_call("POST", c.target, {}, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(code_of(r), c.code) << c.body;
        EXPECT_EQ(message_of(r), c.message) << c.body;
    }
    // Failed completions leave the upload open.
    EXPECT_EQ(admin_call("GET", "/photos/a.bin?uploadId=" + id).status, 200);
}

// The bucket quota is 2 bytes and the upload holds 3. Initiating still passes the fixture's 200
// check, and the refusal shows at completion as 403 QuotaExceeded.
TEST_F(MultipartTest, CompletionOverQuotaIsRefused) {
    storage().set_bucket_quota("photos", 2, std::nullopt);
    std::string id = initiate("big.bin");
    upload("big.bin", id, "1", "abc");
    auto r = admin_call("POST", "/photos/big.bin?uploadId=" + id, {},
                        "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag /></Part></CompleteMultipartUpload>");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(code_of(r), "QuotaExceeded");
}

// Parts 3 and 1 are uploaded. Storage's part list supplies the last_modified times for the
// expected XML, and it is read in ascending order: parts[0] is part 1 and parts[1] is part 3.
TEST_F(MultipartTest, ListPartsAndAbort) {
    std::string id = initiate("a.bin");
    upload("a.bin", id, "3", "ccc");
    upload("a.bin", id, "1", "a");
    auto parts = storage().list_multipart_parts("photos", id);
    ASSERT_EQ(parts.size(), 2u);

    // max-parts=1 does not shorten this answer. MaxParts reads 1000, both parts are listed,
    // IsTruncated is false and NextPartNumberMarker is the highest part number, 3.
    auto r = admin_call("GET", "/photos/a.bin?uploadId=" + id + "&max-parts=1");
    EXPECT_EQ(r.status, 200);
    // Initiator and Owner both hold the admin access key as ID and the display name IAM gives for
    // it.
    const std::string owner = std::string("<ID>") + ADMIN_KEY + "</ID><DisplayName>" +
                              iam().principal_for_key(ADMIN_KEY).display_name + "</DisplayName>";
    EXPECT_EQ(body_of(r), "<ListPartsResult><Bucket>photos</Bucket><Key>a.bin</Key><UploadId>" + id +
                              "</UploadId><Initiator>" + owner + "</Initiator><Owner>" + owner +
                              "</Owner><StorageClass>STANDARD</StorageClass><PartNumberMarker>0</PartNumberMarker>"
                              "<NextPartNumberMarker>3</NextPartNumberMarker><MaxParts>1000</MaxParts>"
                              "<IsTruncated>false</IsTruncated><Part><PartNumber>1</PartNumber><LastModified>" +
                              util::iso_offset(parts[0].last_modified) + "</LastModified><ETag>\"" + md5_hex("a") +
                              "\"</ETag><Size>1</Size></Part><Part><PartNumber>3</PartNumber><LastModified>" +
                              util::iso_offset(parts[1].last_modified) + "</LastModified><ETag>\"" + md5_hex("ccc") +
                              "\"</ETag><Size>3</Size></Part></ListPartsResult>");

    // Abort answers 204 and can be repeated: aborting the upload again after it is gone is still
    // 204. An empty uploadId is refused.
    EXPECT_EQ(admin_call("DELETE", "/photos/a.bin?uploadId=" + id).status, 204);
    EXPECT_EQ(code_of(admin_call("GET", "/photos/a.bin?uploadId=" + id)), "NoSuchUpload");
    EXPECT_EQ(admin_call("DELETE", "/photos/a.bin?uploadId=" + id).status, 204);
    EXPECT_EQ(message_of(admin_call("DELETE", "/photos/a.bin?uploadId=")), "uploadId is required");
}

// A policy that lets anyone GetObject and PutObject in photos allows unsigned calls to initiate
// and upload parts. Listing the parts is still refused with AccessDenied "Missing credentials".
TEST_F(MultipartTest, ListingPartsAlwaysNeedsCredentials) {
    policies().set_policy("photos", util::Json::parse(R"({"Statement": [{"Effect": "Allow", "Principal": "*",
        "Action": ["s3:GetObject", "s3:PutObject"], "Resource": "arn:aws:s3:::photos/*"}]})"));
    // Anonymous writers may run an upload when the policy allows it ...
    auto r = call("POST", "/photos/a.bin?uploads");
    ASSERT_EQ(r.status, 200);
    std::string id = element(body_of(r), "UploadId");
    EXPECT_EQ(call("PUT", "/photos/a.bin?partNumber=1&uploadId=" + id, {}, "x").status, 200);
    // ... but listing the parts wants credentials.
    r = call("GET", "/photos/a.bin?uploadId=" + id);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(code_of(r), "AccessDenied");
    EXPECT_EQ(message_of(r), "Missing credentials");
}

}  // namespace
}  // namespace harlix::s3_test
