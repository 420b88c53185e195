// Writing and reading the API's XML documents, and its JSON answers.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "s3_api/json_body.hpp"
#include "s3_api/xml.hpp"
#include "test_support.hpp"

namespace harlix::s3_test {
namespace {

using namespace s3_api;

// The expected string shows how the writer escapes text: &, < and > become entities, while double
// and single quotes stay as they are. An element with no text and no children, like Prefix, is
// written self-closing with a space before the slash. quoted_etag wraps its argument in double
// quotes, and xml_bool(false) gives "false".
TEST(XmlWriter, EmptyElementsAreSelfClosingAndTextIsEscaped) {
    XmlElement root("ListBucketResult");
    root.add("Name", "a&b<c>\"d'");
    root.add("Prefix");
    // add returns a reference to the new child, so the ETag and Flag added through it nest inside
    // Contents.
    auto& contents = root.add("Contents");
    contents.add("ETag", quoted_etag("abc"));
    contents.add("Flag", xml_bool(false));
    EXPECT_EQ(to_xml(root),
              "<ListBucketResult><Name>a&amp;b&lt;c&gt;\"d'</Name><Prefix /><Contents><ETag>\"abc\"</ETag>"
              "<Flag>false</Flag></Contents></ListBucketResult>");
}

// Inside attribute values the double quote is escaped as &quot;, unlike in element text.
// Attributes come out in the order they were set.
TEST(XmlWriter, NamespacesAndAttributesAreWrittenInOrder) {
    XmlElement root("AccessControlPolicy");
    root.set_attribute("xmlns:xsi", std::string(XSI_XMLNS));
    auto& grantee = root.add("Grantee");
    grantee.set_attribute("xsi:type", "Canonical\"User\"");
    grantee.add("ID", "k");
    EXPECT_EQ(to_xml(root),
              "<AccessControlPolicy xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
              "<Grantee xsi:type=\"Canonical&quot;User&quot;\"><ID>k</ID></Grantee></AccessControlPolicy>");
    // _xml_response makes a reply with the given status. An empty element becomes the whole body
    // as a single self-closing tag, with no declaration in front of it.
    auto response = _xml_response(XmlElement("VersioningConfiguration"), 200);
    EXPECT_EQ(response.headers.get_or("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(std::get<std::string>(response.body), "<VersioningConfiguration />");
}

TEST(XmlReader, LocalNamesIgnoreNamespaces) {
    // _strip_ns removes a leading namespace in braces and keeps the local name. A name without
    // one, or an empty name, comes back unchanged.
    EXPECT_EQ(_strip_ns("{http://s3.amazonaws.com/doc/2006-03-01/}Delete"), "Delete");
    EXPECT_EQ(_strip_ns("Delete"), "Delete");
    EXPECT_EQ(_strip_ns(""), "");
    // The same Delete document appears in three forms: with no namespace, with a default
    // namespace, and with a prefix on only some elements. find_children and find_child have to
    // match on local names in every form.
    for (std::string body : {"<Delete><Object><Key>a</Key></Object><Object><Key>b</Key></Object></Delete>",
                             "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Object><Key>a</Key></Object>"
                             "<Object><Key>b</Key></Object></Delete>",
                             "<s3:Delete xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\"><s3:Object><Key>a</Key>"
                             "</s3:Object><Object><s3:Key>b</s3:Key></Object></s3:Delete>"}) {
        auto doc = parse_xml(body);
        ASSERT_TRUE(doc) << body;
        auto root = root_element(*doc);
        EXPECT_EQ(local_name(root), "Delete");
        auto objects = find_children(root, "Object");
        ASSERT_EQ(objects.size(), 2u);
        EXPECT_EQ(node_text(find_child(objects[0], "Key")), "a");
        EXPECT_EQ(node_text(find_child(objects[1], "Key")), "b");
        // When nothing matches, find_child returns an empty node instead of throwing.
        EXPECT_TRUE(find_child(root, "Quiet").empty());
    }
}

// Each refused body is empty, blank, not markup, badly nested, has two roots, or has text before
// or after its root.
TEST(XmlReader, RefusesWhatIsNotOneDocument) {
    for (std::string body : {"", "   ", "not xml", "<a><b></a>", "<a/><b/>", "<a/>junk", "text<a/>"})
        EXPECT_FALSE(parse_xml(body)) << body;
    // A declaration, a trailing newline and both a predefined and a numeric character reference
    // are all accepted.
    EXPECT_TRUE(parse_xml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>x &amp; &#65;</a>\n"));
}

// The body declares an external entity naming a local file and an internal one with replacement
// text. Neither the file's text nor the replacement may show up in Key. Refusing the whole
// document also passes, which is why the checks sit under the if.
TEST(XmlReader, NeverExpandsDeclaredEntities) {
    ScratchDir dir;
    auto secret = dir.path() / "secret.txt";
    { std::ofstream(secret) << "TOPSECRET"; }
    std::string body = "<!DOCTYPE Delete [<!ENTITY e SYSTEM \"file://" + secret.string() +
                       "\"><!ENTITY i \"inner\">]><Delete><Key>&e;&i;</Key></Delete>";
    auto doc = parse_xml(body);
    if (doc) {
        auto text = node_text(find_child(root_element(*doc), "Key"));
        EXPECT_EQ(text.find("TOPSECRET"), std::string::npos);
        EXPECT_EQ(text.find("inner"), std::string::npos);
    }
}

// A body is read only when the media type is JSON and the body parses. Case and parameters in the
// type are ignored, and a +json type such as merge-patch is accepted. A non-JSON type, a missing
// header, an empty body or a broken body gives no value.
TEST(JsonBodies, OnlyJsonMediaTypesAreRead) {
    struct Case {
        std::string content_type, body;
        bool read;
    };
    const std::vector<Case> cases = {
        {"application/json", "{\"a\": 1}", true},
        {"application/json; charset=utf-8", "{\"a\": 1}", true},
        {"Application/JSON", "{\"a\": 1}", true},
        {"application/merge-patch+json", "{\"a\": 1}", true},
        {"text/plain", "{\"a\": 1}", false},
        {"", "{\"a\": 1}", false},
        {"application/json", "", false},
        {"application/json", "{broken", false},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        // For the empty case no header is added at all, so the test covers a missing Content-Type
        // rather than an empty one.
        if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
        auto request = make_request("POST", "/presign/b/k", headers, c.body);
        EXPECT_EQ(read_json_body(request).has_value(), c.read) << c.content_type << " " << c.body;
    }
}

TEST(JsonBodies, AnswersSortMembersAtEveryLevel) {
    util::Json value = util::Json::object();
    value["url"] = "http://x/é";
    value["method"] = "GET";
    value["expires_in"] = 900;
    value["nested"] = util::Json::object({{"z", 1}, {"a", util::Json::array({util::Json::object({{"y", 1}, {"b", 2}})})}});
    auto response = _json_response(value);
    EXPECT_EQ(response.headers.get_or("Content-Type"), "application/json");
    EXPECT_EQ(std::get<std::string>(response.body),
              "{\"expires_in\":900,\"method\":\"GET\",\"nested\":{\"a\":[{\"b\":2,\"y\":1}],\"z\":1},"
              "\"url\":\"http://x/\\u00e9\"}");
}

}  // namespace
}  // namespace harlix::s3_test
