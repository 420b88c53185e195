// The configuration documents of bucket and object sub-resources: what the parsers accept and
// store, and the exact documents the renderers write.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "s3_api/config_documents.hpp"
#include "s3_api/errors.hpp"
#include "util/json.hpp"

namespace harlix::s3_test {
namespace {

using namespace s3_api;
using util::Json;

// Placed right after a root element name, so one body can be sent both with and without the S3
// document namespace. The parsers must accept both forms. Of the renderers checked here, only the
// lifecycle one writes the namespace back.
const std::string S3_NS = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

// The failure message of a parser, or "" when it accepted the body.
template <class F>
std::string failure_of(F&& parse) {
    // Only DocumentError is turned into its message. Any other exception escapes and fails the
    // test, so a case expecting "" also shows that the parser threw nothing else.
    try {
        parse();
    } catch (const DocumentError& e) {
        return e.what();
    }
    return "";
}

// Only an optional single sign and surrounding whitespace are tolerated. Blank text, trailing
// letters, a decimal point, a doubled or lone sign and a 20-digit value beyond the int64 range all
// give nullopt rather than an exception.
TEST(DecimalIntegers, AcceptSignAndSurroundingSpaceOnly) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // The text is printed between quotes so that a failing blank or whitespace-only case can be
    // told apart in the output.
    for (const auto& c : std::vector<Case>{{"42", 42},
                                           {" 7 ", 7},
                                           {"+3", 3},
                                           {"-12", -12},
                                           {"0", 0},
                                           {"", std::nullopt},
                                           {"  ", std::nullopt},
                                           {"x", std::nullopt},
                                           {"1.5", std::nullopt},
                                           {"12abc", std::nullopt},
                                           {"+-1", std::nullopt},
                                           {"--1", std::nullopt},
                                           {"-", std::nullopt},
                                           {"99999999999999999999", std::nullopt}})
        EXPECT_EQ(parse_decimal_integer(c.text), c.value) << "'" << c.text << "'";
}

// Only Status "Enabled", after trimming, turns versioning on. "Suspended" and a missing Status
// both parse as false, and other children such as MfaDelete are ignored. The match is
// case-sensitive, so "enabled" is refused.
TEST(VersioningDocument, StatusDecidesAndIsCaseSensitive) {
    struct Case {
        std::string body;
        bool enabled;
        std::string error;
    };
    // This parser words its refusals differently from the tagging, CORS and encryption parsers. An
    // empty or whitespace-only body is "Request body is required", and broken XML is "Unable to
    // parse XML document" rather than "Malformed XML".
    const std::vector<Case> cases = {
        {"<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>", true, ""},
        {"<VersioningConfiguration" + S3_NS + "><Status> Enabled </Status><MfaDelete>Disabled</MfaDelete>"
         "</VersioningConfiguration>", true, ""},
        {"<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>", false, ""},
        {"<VersioningConfiguration />", false, ""},
        {"<VersioningConfiguration><Status>enabled</Status></VersioningConfiguration>", false,
         "Status must be Enabled or Suspended"},
        {"", false, "Request body is required"},
        {" \n\t", false, "Request body is required"},
        {"<VersioningConfiguration>", false, "Unable to parse XML document"},
        {"<Versioning><Status>Enabled</Status></Versioning>", false, "Root element must be VersioningConfiguration"},
    };
    for (const auto& c : cases) {
        bool enabled = false;
        // The lambda assigns enabled only when the parse succeeds.
        EXPECT_EQ(failure_of([&] { enabled = _parse_versioning_document(c.body); }), c.error) << c.body;
        // On a refusal, enabled keeps its initial false, so it is compared only for cases that
        // expect acceptance.
        if (c.error.empty()) {
            EXPECT_EQ(enabled, c.enabled) << c.body;
        }
    }
    // The renderer always writes an explicit Status. A body parsed from "<VersioningConfiguration
    // />" gives false and so comes back as Suspended, not as an empty document.
    EXPECT_EQ(to_xml(_render_versioning_document(true)),
              "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>");
    EXPECT_EQ(to_xml(_render_versioning_document(false)),
              "<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>");
}

// Only the first TagSet is read, and it is found even below an intermediate Wrapper element; the
// second set's "second" tag never appears. Keys are trimmed and values are kept byte for byte. A
// tag whose key is blank or missing is dropped, and a missing Value becomes "".
TEST(TaggingDocument, KeysAreTrimmedValuesKeptAsSent) {
    std::string body =
        "<Tagging" + S3_NS + "><Wrapper><TagSet>"
        "<Tag><Key> env </Key><Value>  </Value></Tag>"
        "<Tag><Key>   </Key><Value>dropped</Value></Tag>"
        "<Tag><Value>no key</Value></Tag>"
        "<Tag><Key>team</Key></Tag>"
        "<Tag><Key>env</Key><Value> prod </Value></Tag>"
        "<NotATag><Key>x</Key><Value>y</Value></NotATag>"
        "</TagSet><TagSet><Tag><Key>second</Key><Value>set</Value></Tag></TagSet></Wrapper></Tagging>";
    using storage::Tag;
    // Traced: " env " becomes "env" with its value "  " kept. The blank key and the keyless tag
    // are dropped, "team" without a Value gets "", and the second "env" is kept as its own entry,
    // so the parser does not remove duplicate keys. NotATag is skipped.
    EXPECT_EQ(_parse_tagging_document(body), (std::vector<Tag>{{"env", "  "}, {"team", ""}, {"env", " prod "}}));
    // A Tagging root without any TagSet yields an empty list, not a refusal.
    EXPECT_EQ(_parse_tagging_document("<Tagging><Other /></Tagging>"), std::vector<Tag>{});
}

TEST(TaggingDocument, RefusesWhatIsNotATagging) {
    // Unlike the versioning parser, an empty body counts as malformed XML here, not as a missing
    // body.
    EXPECT_EQ(failure_of([] { _parse_tagging_document(""); }), "Malformed XML");
    EXPECT_EQ(failure_of([] { _parse_tagging_document("<Tagging><TagSet></Tagging>"); }), "Malformed XML");
    // The root name is checked only after the document has parsed, so well-formed XML with the
    // wrong root gets its own message.
    EXPECT_EQ(failure_of([] { _parse_tagging_document("<TagSet />"); }), "Root element must be Tagging");
}

// The body declares an external entity naming a temporary file and an internal entity, then uses
// both in a Value. The test accepts either outcome, a refusal or a parse, provided that neither
// the file's text nor the internal replacement text reaches the value.
TEST(TaggingDocument, DeclaredEntitiesAreNeverExpanded) {
    char path[] = "/tmp/harlix-entity-XXXXXX";
    // mkstemp rewrites the XXXXXX in place, so path then holds the real file name that is used in
    // the DOCTYPE and later in unlink.
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // Exactly nine bytes, the length of "TOPSECRET", so a short write stops the test before the
    // body is built.
    ASSERT_EQ(::write(fd, "TOPSECRET", 9), 9);
    ::close(fd);
    std::string body = std::string("<!DOCTYPE Tagging [<!ENTITY e SYSTEM \"file://") + path +
                       "\"><!ENTITY i \"inner\">]><Tagging><TagSet><Tag><Key>k</Key><Value>&e;&i;</Value></Tag>"
                       "</TagSet></Tagging>";
    std::string value;
    // A DocumentError is swallowed on purpose, because refusing such a document is as acceptable
    // as parsing it without expansion. Only what ends up in value is judged.
    try {
        auto tags = _parse_tagging_document(body);
        // value stays "" when the parse throws or yields no tags.
        if (!tags.empty()) value = tags[0].value;
    } catch (const DocumentError&) {
    }
    ::unlink(path);
    // EXPECT does not return early, so the file is already removed by the time these checks run,
    // whatever they find.
    EXPECT_EQ(value.find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(value.find("inner"), std::string::npos);
}

TEST(TaggingDocument, RendersEveryTagAndAnEmptySet) {
    // An empty tag list still renders its TagSet, as a self-closing element.
    EXPECT_EQ(to_xml(_render_tagging_document({})), "<Tagging><TagSet /></Tagging>");
    // An empty value is written as <Value />, and "&" in a key is escaped as &amp;.
    EXPECT_EQ(to_xml(_render_tagging_document({{"a&b", ""}, {"k", "v"}})),
              "<Tagging><TagSet><Tag><Key>a&amp;b</Key><Value /></Tag><Tag><Key>k</Key><Value>v</Value></Tag>"
              "</TagSet></Tagging>");
}

// The parser keeps what was sent, and the sanitiser turns it into the stored form. In that form
// blank origins and an empty ExposeHeader are dropped, values are trimmed, methods are
// upper-cased, and the ID is left out. Of two MaxAgeSeconds the later one is kept: 10, then " 3000
// ", which gives 3000. An unknown method such as PATCHY is kept, only upper-cased.
TEST(CorsDocument, ParsedRulesAreSanitisedToTheStoredForm) {
    std::string body =
        "<CORSConfiguration" + S3_NS + ">"
        "<CORSRule><ID>r1</ID><AllowedOrigin> https://a.example </AllowedOrigin><AllowedOrigin>  </AllowedOrigin>"
        "<AllowedMethod>get</AllowedMethod><AllowedMethod> put</AllowedMethod><AllowedHeader>*</AllowedHeader>"
        "<ExposeHeader></ExposeHeader><MaxAgeSeconds>10</MaxAgeSeconds><MaxAgeSeconds> 3000 </MaxAgeSeconds></CORSRule>"
        "<CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>PATCHY</AllowedMethod></CORSRule>"
        "</CORSConfiguration>";
    // The comparison is on exact text, so it depends on the member order and on the ", " and ": "
    // separators that to_storage_json writes.
    Json rules = _sanitize_cors_rules(_parse_cors_document(body));
    EXPECT_EQ(util::to_storage_json(rules),
              R"([{"AllowedOrigins": ["https://a.example"], "AllowedMethods": ["GET", "PUT"], )"
              R"("AllowedHeaders": ["*"], "MaxAgeSeconds": 3000}, )"
              R"({"AllowedOrigins": ["*"], "AllowedMethods": ["PATCHY"]}])");
    // The renderer writes one singular element per list entry and only the members that the stored
    // rule holds, so neither ID nor ExposeHeader comes back.
    EXPECT_EQ(to_xml(_render_cors_document(rules)),
              "<CORSConfiguration><CORSRule><AllowedOrigin>https://a.example</AllowedOrigin>"
              "<AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod><AllowedHeader>*</AllowedHeader>"
              "<MaxAgeSeconds>3000</MaxAgeSeconds></CORSRule><CORSRule><AllowedOrigin>*</AllowedOrigin>"
              "<AllowedMethod>PATCHY</AllowedMethod></CORSRule></CORSConfiguration>");
    // An empty configuration parses to an empty array; the sanitiser is not involved here.
    EXPECT_EQ(_parse_cors_document("<CORSConfiguration />"), Json::array());
    // This rule has neither AllowedOrigin nor AllowedMethod and still parses, so the parser itself
    // does not require them.
    auto empty_age = _parse_cors_document(
        "<CORSConfiguration><CORSRule><MaxAgeSeconds /></CORSRule></CORSConfiguration>");
    // An empty MaxAgeSeconds element parses as 0 instead of failing the integer check.
    EXPECT_EQ(empty_age[0]["MaxAgeSeconds"], 0);
}

TEST(CorsDocument, Refusals) {
    struct Case {
        std::string body, error;
    };
    const std::vector<Case> cases = {
        {"", "Malformed XML"},
        {"<CORSConfiguration><CORSRule></CORSConfiguration>", "Malformed XML"},
        {"<CORS />", "Root element must be CORSConfiguration"},
        {"<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>GET</AllowedMethod>"
         "<MaxAgeSeconds>ten</MaxAgeSeconds></CORSRule></CORSConfiguration>",
         "MaxAgeSeconds must be an integer"},
        {"<CORSConfiguration><CORSRule><AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>",
         "Each CORSRule must include AllowedOrigin and AllowedMethod entries"},
        {"<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod> </AllowedMethod>"
         "</CORSRule></CORSConfiguration>",
         "Each CORSRule must include AllowedOrigin and AllowedMethod entries"},
    };
    // Both steps run for each body, so a message may come from either one. The missing origin or
    // method refusal can only come from the sanitiser, since the parser accepts such rules. A
    // whitespace-only AllowedMethod counts as missing because blank entries are dropped before
    // that check.
    for (const auto& c : cases)
        EXPECT_EQ(failure_of([&] { _sanitize_cors_rules(_parse_cors_document(c.body)); }), c.error) << c.body;
}

// Within a rule, the later ApplyServerSideEncryptionByDefault wins: AES256 is replaced by aws:kms
// with key-1, both trimmed. BucketKeyEnabled "TRUE" reads as true and "no" as false. A rule with
// no default, here the second one, is dropped. An empty KMSMasterKeyID is left out of the stored
// rule.
TEST(EncryptionDocument, ParsesTheRulesTheConsoleAndTheWrapperShare) {
    std::string body =
        "<ServerSideEncryptionConfiguration" + S3_NS + ">"
        "<Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>AES256</SSEAlgorithm></ApplyServerSideEncryptionByDefault>"
        "<ApplyServerSideEncryptionByDefault><SSEAlgorithm> aws:kms </SSEAlgorithm>"
        "<KMSMasterKeyID> key-1 </KMSMasterKeyID></ApplyServerSideEncryptionByDefault>"
        "<BucketKeyEnabled>TRUE</BucketKeyEnabled></Rule>"
        "<Rule><BucketKeyEnabled>true</BucketKeyEnabled></Rule>"
        "<Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>AES256</SSEAlgorithm><KMSMasterKeyID />"
        "</ApplyServerSideEncryptionByDefault><BucketKeyEnabled>no</BucketKeyEnabled></Rule>"
        "</ServerSideEncryptionConfiguration>";
    Json configuration = _parse_encryption_document(body);
    // Traced: three rules go in and two are stored. The first is stored as aws:kms, key-1 and
    // true, and the third as AES256 and false, with no key member.
    EXPECT_EQ(util::to_storage_json(configuration),
              R"({"Rules": [{"ApplyServerSideEncryptionByDefault": {"SSEAlgorithm": "aws:kms", "KMSMasterKeyID": "key-1"}, )"
              R"("BucketKeyEnabled": true}, {"ApplyServerSideEncryptionByDefault": {"SSEAlgorithm": "AES256"}, )"
              R"("BucketKeyEnabled": false}]})");
    // BucketKeyEnabled is written back in lower case, and KMSMasterKeyID appears only for the rule
    // that stored one.
    EXPECT_EQ(to_xml(_render_encryption_document(configuration)),
              "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault>"
              "<SSEAlgorithm>aws:kms</SSEAlgorithm><KMSMasterKeyID>key-1</KMSMasterKeyID>"
              "</ApplyServerSideEncryptionByDefault><BucketKeyEnabled>true</BucketKeyEnabled></Rule>"
              "<Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>AES256</SSEAlgorithm>"
              "</ApplyServerSideEncryptionByDefault><BucketKeyEnabled>false</BucketKeyEnabled></Rule>"
              "</ServerSideEncryptionConfiguration>");
}

// The renderer also takes rules stored flat, with SSEAlgorithm at the top level, and wraps them in
// ApplyServerSideEncryptionByDefault. A rule whose default is empty is not refused but written
// with an empty <SSEAlgorithm />. Neither rule stored BucketKeyEnabled, so neither writes it.
TEST(EncryptionDocument, RendersOlderFlatRulesAndRulesWithoutAlgorithm) {
    Json stored = Json::parse(R"({"Rules": [{"SSEAlgorithm": "aws:kms", "KMSMasterKeyID": "k"},
                                            {"ApplyServerSideEncryptionByDefault": {}}]})");
    EXPECT_EQ(to_xml(_render_encryption_document(stored)),
              "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault>"
              "<SSEAlgorithm>aws:kms</SSEAlgorithm><KMSMasterKeyID>k</KMSMasterKeyID>"
              "</ApplyServerSideEncryptionByDefault></Rule><Rule><ApplyServerSideEncryptionByDefault>"
              "<SSEAlgorithm /></ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>");
}

// A rule holding only BucketKeyEnabled is dropped and leaves no rule at all, so it gives the same
// message as an empty configuration. A blank or missing SSEAlgorithm inside a default is refused
// on its own terms.
TEST(EncryptionDocument, Refusals) {
    struct Case {
        std::string body, error;
    };
    const std::vector<Case> cases = {
        {"", "Malformed XML"},
        {"<ServerSideEncryption />", "Root element must be ServerSideEncryptionConfiguration"},
        {"<ServerSideEncryptionConfiguration />", "At least one Rule is required"},
        {"<ServerSideEncryptionConfiguration><Rule><BucketKeyEnabled>true</BucketKeyEnabled></Rule>"
         "</ServerSideEncryptionConfiguration>",
         "At least one Rule is required"},
        {"<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>  "
         "</SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>",
         "SSEAlgorithm is required"},
        {"<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault />"
         "</Rule></ServerSideEncryptionConfiguration>",
         "SSEAlgorithm is required"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of([&] { _parse_encryption_document(c.body); }), c.error) << c.body;
}

// With or without the namespace, the stored rule is the same. The ID is trimmed, Filter/Prefix is
// flattened to a plain Prefix, Status is kept as sent, and Transition is not stored at all. The
// renderer always writes the namespace and puts Prefix back inside a Filter.
TEST(LifecycleDocument, SameRulesWithAndWithoutTheS3Namespace) {
    const std::string rule =
        "<Rule><ID> r1 </ID><Filter><Prefix>logs/</Prefix></Filter><Status>Disabled</Status>"
        "<Expiration><Days>30</Days></Expiration><Transition><Days>1</Days></Transition></Rule>";
    // The two namespace values run through the same expectations, so any difference between them
    // fails the loop.
    for (const std::string& ns : {S3_NS, std::string()}) {
        Json rules = _parse_lifecycle_config("<LifecycleConfiguration" + ns + ">" + rule + "</LifecycleConfiguration>");
        EXPECT_EQ(util::to_storage_json(rules),
                  R"([{"ID": "r1", "Prefix": "logs/", "Status": "Disabled", "Expiration": {"Days": 30}}])");
        EXPECT_EQ(to_xml(_render_lifecycle_config(rules)),
                  "<LifecycleConfiguration" + S3_NS + "><Rule><ID>r1</ID><Filter><Prefix>logs/</Prefix></Filter>"
                  "<Status>Disabled</Status><Expiration><Days>30</Days></Expiration></Rule></LifecycleConfiguration>");
    }
}

// A Prefix placed directly under Rule is accepted, Date and NoncurrentDays are trimmed, and a
// missing or empty Status becomes Enabled. In the second rule the empty Filter Prefix gives way to
// the direct "direct/". In the third rule the Tag filter is not stored, an Expiration whose only
// member is a false ExpiredObjectDeleteMarker is left out, and so is an empty
// NoncurrentVersionExpiration.
TEST(LifecycleDocument, MembersPresentOnlyWhenGiven) {
    std::string body =
        "<LifecycleConfiguration>"
        "<Rule><Prefix>old/</Prefix><Expiration><Date> 2030-01-01T00:00:00Z </Date>"
        "<ExpiredObjectDeleteMarker>true</ExpiredObjectDeleteMarker></Expiration>"
        "<NoncurrentVersionExpiration><NoncurrentDays> 7 </NoncurrentDays></NoncurrentVersionExpiration>"
        "<AbortIncompleteMultipartUpload><DaysAfterInitiation>2</DaysAfterInitiation></AbortIncompleteMultipartUpload>"
        "</Rule>"
        "<Rule><Filter><Prefix /></Filter><Prefix>direct/</Prefix><Status /></Rule>"
        "<Rule><Filter><Tag><Key>a</Key></Tag></Filter><Expiration><ExpiredObjectDeleteMarker>false"
        "</ExpiredObjectDeleteMarker></Expiration><NoncurrentVersionExpiration /></Rule>"
        "</LifecycleConfiguration>";
    Json rules = _parse_lifecycle_config(body);
    EXPECT_EQ(util::to_storage_json(rules),
              R"([{"Prefix": "old/", "Status": "Enabled", "Expiration": {"Date": "2030-01-01T00:00:00Z", )"
              R"("ExpiredObjectDeleteMarker": true}, "NoncurrentVersionExpiration": {"NoncurrentDays": 7}, )"
              R"("AbortIncompleteMultipartUpload": {"DaysAfterInitiation": 2}}, )"
              R"({"Prefix": "direct/", "Status": "Enabled"}, {"Status": "Enabled"}])");
    // On rendering, every rule gets an ID element (empty when none was stored), a Filter (empty
    // when there is no Prefix) and a Status. Expiration and the other members appear only when
    // they were stored.
    EXPECT_EQ(to_xml(_render_lifecycle_config(rules)),
              "<LifecycleConfiguration" + S3_NS + ">"
              "<Rule><ID /><Filter><Prefix>old/</Prefix></Filter><Status>Enabled</Status>"
              "<Expiration><Date>2030-01-01T00:00:00Z</Date><ExpiredObjectDeleteMarker>true</ExpiredObjectDeleteMarker>"
              "</Expiration><NoncurrentVersionExpiration><NoncurrentDays>7</NoncurrentDays></NoncurrentVersionExpiration>"
              "<AbortIncompleteMultipartUpload><DaysAfterInitiation>2</DaysAfterInitiation>"
              "</AbortIncompleteMultipartUpload></Rule>"
              "<Rule><ID /><Filter><Prefix>direct/</Prefix></Filter><Status>Enabled</Status></Rule>"
              "<Rule><ID /><Filter /><Status>Enabled</Status></Rule></LifecycleConfiguration>");
    EXPECT_EQ(_parse_lifecycle_config("<LifecycleConfiguration />"), Json::array());
    // Even an empty rule list is rendered with the namespace, as a self-closing root.
    EXPECT_EQ(to_xml(_render_lifecycle_config(Json::array())), "<LifecycleConfiguration" + S3_NS + " />");
}

TEST(LifecycleDocument, Refusals) {
    EXPECT_EQ(failure_of([] { _parse_lifecycle_config("<LifecycleConfiguration />"); }), "");
    EXPECT_EQ(failure_of([] { _parse_lifecycle_config("<Lifecycle />"); }), "Root element must be LifecycleConfiguration");
    // Only the start of this message is fixed; the text after the colon comes from the XML parser.
    EXPECT_TRUE(failure_of([] { _parse_lifecycle_config("<LifecycleConfiguration>"); })
                    .starts_with("Unable to parse XML document: "));
    // Each integer member is tried with a word, a fraction and a blank value. Only the phrase is
    // checked, because the message can also name the member.
    for (std::string inner : {"<Expiration><Days>x</Days></Expiration>",
                              "<NoncurrentVersionExpiration><NoncurrentDays>1.5</NoncurrentDays></NoncurrentVersionExpiration>",
                              "<AbortIncompleteMultipartUpload><DaysAfterInitiation> </DaysAfterInitiation>"
                              "</AbortIncompleteMultipartUpload>"}) {
        std::string message = failure_of(
            [&] { _parse_lifecycle_config("<LifecycleConfiguration><Rule>" + inner + "</Rule></LifecycleConfiguration>"); });
        EXPECT_NE(message.find("must be an integer"), std::string::npos) << inner << ": " << message;
    }
}

// us-east-1 is written as an empty LocationConstraint, and any other region as its text.
TEST(LocationAndAcl, Documents) {
    EXPECT_EQ(to_xml(_render_location_document("us-east-1")), "<LocationConstraint />");
    EXPECT_EQ(to_xml(_render_location_document("eu-central-1")), "<LocationConstraint>eu-central-1</LocationConstraint>");
    // The ACL is always a single FULL_CONTROL grant to the owner. The ID and display name appear
    // twice and are escaped both times. The xsi namespace is declared on the root because Grantee
    // uses xsi:type.
    EXPECT_EQ(to_xml(_render_acl_document("AKID", "Ann & Co")),
              "<AccessControlPolicy xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
              "<Owner><ID>AKID</ID><DisplayName>Ann &amp; Co</DisplayName></Owner><AccessControlList><Grant>"
              "<Grantee xsi:type=\"CanonicalUser\"><ID>AKID</ID><DisplayName>Ann &amp; Co</DisplayName></Grantee>"
              "<Permission>FULL_CONTROL</Permission></Grant></AccessControlList></AccessControlPolicy>");
}

// Traced: 10.9 becomes 10 and "25" becomes 25, so numbers are cut toward zero and numeric strings
// are read. -0.5 becomes 0 and passes, so the cut happens before the sign check. No body, a
// non-object and even "{}" are MalformedRequest, while an object without either limit, or with
// only nulls, is InvalidArgument. max_size_bytes is checked before max_objects, as the "-1" plus
// "x" case shows. true and 1e300 are not integers, and every refusal has status 400.
TEST(QuotaBody, LimitsAndRefusals) {
    struct Case {
        std::optional<std::string> body;  // nothing: no JSON body at all
        QuotaLimits limits;
        std::string code, message;
    };
    const std::string malformed = "Request body must be JSON with quota limits";
    const std::string neither = "At least one of max_size_bytes or max_objects is required";
    const std::vector<Case> cases = {
        {R"({"max_objects": 10})", {std::nullopt, 10}, "", ""},
        {R"({"max_size_bytes": 1000, "max_objects": null})", {1000, std::nullopt}, "", ""},
        {R"({"max_size_bytes": 10.9, "max_objects": "25"})", {10, 25}, "", ""},
        {R"({"max_size_bytes": -0.5})", {0, std::nullopt}, "", ""},
        {R"({"max_size_bytes": 0, "max_objects": 0})", {0, 0}, "", ""},
        {std::nullopt, {}, "MalformedRequest", malformed},
        {"{}", {}, "MalformedRequest", malformed},
        {"[]", {}, "MalformedRequest", malformed},
        {"false", {}, "MalformedRequest", malformed},
        {"[1, 2]", {}, "MalformedRequest", malformed},
        {R"("text")", {}, "MalformedRequest", malformed},
        {"12", {}, "MalformedRequest", malformed},
        {R"({"max_objects": null})", {}, "InvalidArgument", neither},
        {R"({"other": 1})", {}, "InvalidArgument", neither},
        {R"({"max_size_bytes": -1})", {}, "InvalidArgument", "max_size_bytes must be non-negative"},
        {R"({"max_size_bytes": -1, "max_objects": "x"})", {}, "InvalidArgument", "max_size_bytes must be non-negative"},
        {R"({"max_size_bytes": 1, "max_objects": "x"})", {}, "InvalidArgument", "max_objects must be an integer"},
        {R"({"max_objects": true})", {}, "InvalidArgument", "max_objects must be an integer"},
        {R"({"max_objects": 1e300})", {}, "InvalidArgument", "max_objects must be an integer"},
        {R"({"max_objects": "-3"})", {}, "InvalidArgument", "max_objects must be non-negative"},
    };
    for (const auto& c : cases) {
        std::optional<Json> body;
        // nullopt means that no JSON body was sent at all, which the quota parser must refuse as
        // malformed.
        if (c.body) body = Json::parse(*c.body);
        std::string label = c.body.value_or("(none)");
        // A case expecting limits passes only if nothing is thrown and its code is "". A case
        // expecting an error that returns instead fails on the code check.
        try {
            EXPECT_EQ(_parse_quota_body(body), c.limits) << label;
            EXPECT_EQ(c.code, "") << label;
        } catch (const S3Error& e) {
            EXPECT_EQ(e.code(), c.code) << label;
            EXPECT_EQ(std::string(e.what()), c.message) << label;
            EXPECT_EQ(e.status(), 400) << label;
        }
    }
}

TEST(QuotaBody, AnswerShowsAbsentLimitsAsNull) {
    // The arguments are the size limit, the object limit, the bytes used and the objects stored.
    // The answer names the size limit max_bytes, where the request used max_size_bytes, and writes
    // an absent limit as null.
    EXPECT_EQ(util::to_storage_json(_quota_answer(std::nullopt, 10, 123, 4)),
              R"({"quota": {"max_bytes": null, "max_objects": 10}, "usage": {"bytes": 123, "objects": 4}})");
}

}  // namespace
}  // namespace harlix::s3_test
