// Bucket and object tag sets.
#include "s3_api/config_documents.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"
#include "util/encoding.hpp"

namespace harlix::s3_api {
namespace {

// The first element of that local name below `parent`, at any depth, in document order.
pugi::xml_node find_descendant(const pugi::xml_node& parent, std::string_view name) {
    for (auto child : parent.children()) {
        if (child.type() != pugi::node_element) continue;
        if (local_name(child) == name) return child;
        if (auto found = find_descendant(child, name)) return found;
    }
    return {};
}

}  // namespace

util::Json _parse_tagging_document(std::string_view body) {
    auto parsed = parse_config_document(body);
    if (!parsed) throw DocumentError("Malformed XML");
    auto root = parsed.root();
    if (local_name(root) != "Tagging") throw DocumentError("Root element must be Tagging");
    util::Json tags = util::Json::array();
    auto tag_set = find_descendant(root, "TagSet");
    if (!tag_set) return tags;
    for (const auto& tag : find_children(tag_set, "Tag")) {
        std::string key(util::trim(node_text(find_child(tag, "Key"))));
        if (key.empty()) continue;
        // Values keep their white space: "  " is a legitimate value.
        tags.push_back(util::Json{{"Key", key}, {"Value", node_text(find_child(tag, "Value"))}});
    }
    return tags;
}

XmlElement _render_tagging_document(const util::Json& tags) {
    XmlElement root("Tagging");
    auto& tag_set = root.add("TagSet");
    if (!tags.is_array()) return root;
    for (const auto& tag : tags) {
        if (!tag.is_object()) continue;
        auto& element = tag_set.add("Tag");
        element.add("Key", json_text(tag.value("Key", util::Json())));
        element.add("Value", json_text(tag.value("Value", util::Json())));
    }
    return root;
}

Response _bucket_tagging_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "Bucket tagging");
}

Response _object_tagging_handler(Api&, Request& request, const std::string&, const std::string&) {
    return not_implemented(request, "Object tagging");
}

}  // namespace harlix::s3_api
