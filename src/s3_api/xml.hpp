#pragma once
// The XML documents of the API: a small element tree written in the API's conventions (no
// declaration, "<Name />" for empty elements, escaped text), and the reading side on pugixml,
// which never fetches or expands external entities.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "app/http/response.hpp"

namespace harlix::s3_api {

// The S3 document namespace and the XML Schema-instance namespace.
inline constexpr std::string_view S3_XMLNS = "http://s3.amazonaws.com/doc/2006-03-01/";
inline constexpr std::string_view XSI_XMLNS = "http://www.w3.org/2001/XMLSchema-instance";

class XmlElement {
public:
    explicit XmlElement(std::string name, std::string text = {}) : name(std::move(name)), text(std::move(text)) {}

    // Appends a child and returns it, so documents read top-down:
    //   auto& owner = root.add("Owner"); owner.add("ID", key);
    XmlElement& add(std::string child_name, std::string child_text = {});
    XmlElement& add(XmlElement child);
    // Attributes are written in the order they are set.
    XmlElement& set_attribute(std::string attribute_name, std::string value);

    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<XmlElement> children;
};

// Serialises a tree: UTF-8, no declaration, empty elements as "<Name />".
std::string to_xml(const XmlElement& root);

// The tree as an answer with media type application/xml (charset added by the HTTP layer).
http::Response _xml_response(const XmlElement& root, int status = 200);

// Escaping as XML needs it: &, <, > in text, and quotes as well in attribute values.
std::string escape_text(std::string_view text);
std::string escape_attribute(std::string_view text);

// Values in documents: flags are "true"/"false", ETags are quoted.
inline std::string xml_bool(bool value) { return value ? "true" : "false"; }
inline std::string quoted_etag(std::string_view etag) { return "\"" + std::string(etag) + "\""; }

// ---- reading request bodies

// The local name of an element name: the text after the last "}" ("{ns}Delete" -> "Delete").
std::string _strip_ns(std::string_view tag);

// The local name of a parsed element: namespace prefixes ("s3:Delete") are dropped as well.
std::string local_name(const pugi::xml_node& node);

// True when the bytes are UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_utf8(std::string_view text);

// Parses a request body; nothing when it is not UTF-8 or not one well-formed document with a
// single root element. DOCTYPE declarations are skipped and entities other than the XML built-ins and
// character references are never expanded.
std::unique_ptr<pugi::xml_document> parse_xml(std::string_view body);

// The root element of a parsed document.
pugi::xml_node root_element(const pugi::xml_document& document);

// The first child element of that local name in any namespace or none; an empty node if none.
pugi::xml_node find_child(const pugi::xml_node& parent, std::string_view name);
// Every child element of that local name, in document order.
std::vector<pugi::xml_node> find_children(const pugi::xml_node& parent, std::string_view name);
// The text of an element before its first child element; empty for none.
std::string node_text(const pugi::xml_node& node);

}  // namespace harlix::s3_api
