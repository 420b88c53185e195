/*
 * Builds response documents as trees of XmlElement values that own their children, then serialises
 * them with the recursive write_element. On the reading side, a body must pass is_utf8 before
 * pugixml parses it, and parse_xml then checks that exactly one root element and no stray text
 * remain. The find_child, find_children and node_text helpers compare elements by local_name, so a
 * namespace or prefix on an element never changes which element matches.
 */
#include "s3_api/xml.hpp"

#include <utf8proc.h>

namespace harlix::s3_api {
namespace {

// Attribute values are escaped, and element text is written before any child, so mixed content
// always comes out as text first. An element with no text and no children is self-closed even when
// it has attributes, for example <TagSet /> or <A x="1" />.
void write_element(const XmlElement& e, std::string& out) {
    out += '<';
    out += e.name;
    for (const auto& [name, value] : e.attributes) {
        out += ' ';
        out += name;
        out += "=\"";
        out += escape_attribute(value);
        out += '"';
    }
    if (e.text.empty() && e.children.empty()) {
        out += " />";
        return;
    }
    out += '>';
    out += escape_text(e.text);
    for (const auto& child : e.children) write_element(child, out);
    out += "</";
    out += e.name;
    out += '>';
}

}  // namespace

// The returned reference points into this element's children vector, so a later add on the same
// element can move it. Finish with one child before adding its sibling.
XmlElement& XmlElement::add(std::string child_name, std::string child_text) {
    children.emplace_back(std::move(child_name), std::move(child_text));
    return children.back();
}

XmlElement& XmlElement::add(XmlElement child) {
    children.push_back(std::move(child));
    return children.back();
}

// A name that is already set keeps its position and only takes the new value, so attribute order
// stays the order of first setting.
XmlElement& XmlElement::set_attribute(std::string attribute_name, std::string value) {
    for (auto& attribute : attributes)
        if (attribute.first == attribute_name) {
            attribute.second = std::move(value);
            return *this;
        }
    attributes.emplace_back(std::move(attribute_name), std::move(value));
    return *this;
}

// Only &, < and > are replaced, so "a<b" becomes "a&lt;b" and quotes pass through unchanged in
// text.
std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// Apostrophes are left alone because write_element always wraps values in double quotes.
std::string escape_attribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string to_xml(const XmlElement& root) {
    std::string out;
    write_element(root, out);
    return out;
}

http::Response _xml_response(const XmlElement& root, int status) {
    return http::Response::text(status, to_xml(root), "application/xml");
}

std::string _strip_ns(std::string_view tag) {
    auto brace = tag.rfind('}');
    if (brace != std::string_view::npos) tag = tag.substr(brace + 1);
    return std::string(tag);
}

// The namespace part in braces is removed first, then anything up to the last colon, so
// "s3:Delete" and "Delete" both give "Delete".
std::string local_name(const pugi::xml_node& node) {
    std::string name = _strip_ns(node.name());
    auto colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// utf8proc_iterate returns a negative length for a bad sequence, which stops the walk. An empty
// string counts as UTF-8.
bool is_utf8(std::string_view text) {
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t code_point = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &code_point);
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

std::unique_ptr<pugi::xml_document> parse_xml(std::string_view body) {
    // pugixml passes any bytes through; text that is not UTF-8 could be neither stored nor
    // answered as JSON or XML later.
    if (!is_utf8(body)) return nullptr;
    auto document = std::make_unique<pugi::xml_document>();
    // parse_default keeps DOCTYPE out of the tree and expands only the predefined entities and
    // character references, so no entity can reach outside the document. Fragment mode keeps
    // stray text beside the root element, so that it can be refused below.
    auto result = document->load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
    if (!result) return nullptr;
    // Comments and processing instructions beside the root are tolerated, but an empty body has
    // zero roots and two top-level elements make two, and both are refused.
    int roots = 0;
    for (auto child : document->children()) {
        if (child.type() == pugi::node_element) ++roots;
        // Character data outside the root element is not XML.
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return nullptr;
    }
    if (roots != 1) return nullptr;
    return document;
}

// This is the first element child of the document, which parse_xml guarantees is the only one.
pugi::xml_node root_element(const pugi::xml_document& document) { return document.document_element(); }

pugi::xml_node find_child(const pugi::xml_node& parent, std::string_view name) {
    for (auto child : parent.children())
        if (child.type() == pugi::node_element && local_name(child) == name) return child;
    return {};
}

std::vector<pugi::xml_node> find_children(const pugi::xml_node& parent, std::string_view name) {
    std::vector<pugi::xml_node> out;
    for (auto child : parent.children())
        if (child.type() == pugi::node_element && local_name(child) == name) out.push_back(child);
    return out;
}

// Text and CDATA runs before the first child element are joined, so <Key>a<![CDATA[b]]></Key>
// gives "ab".
std::string node_text(const pugi::xml_node& node) {
    std::string out;
    for (auto child : node.children()) {
        if (child.type() == pugi::node_element) break;  // text after a child element is its tail
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
    }
    return out;
}

}  // namespace harlix::s3_api
