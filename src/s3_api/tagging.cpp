// Bucket and object tag sets.
#include "app/logging.hpp"
#include "s3_api/authz.hpp"
#include "s3_api/config_documents.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"
#include "storage/object_store.hpp"
#include "util/encoding.hpp"

namespace harlix::s3_api {
namespace {

// The limits are checked after parsing, so a tag with a blank key does not count toward them.
// Duplicate keys are not refused here.
constexpr std::size_t MAX_BUCKET_TAGS = 50;
constexpr std::size_t MAX_OBJECT_TAGS = 10;

// The first element of that local name below `parent`, at any depth, in document order.
pugi::xml_node find_descendant(const pugi::xml_node& parent, std::string_view name) {
    // The search is depth-first: the whole subtree of an earlier child is searched before later
    // siblings, so Tagging/Other/TagSet is found as well as Tagging/TagSet.
    for (auto child : parent.children()) {
        if (child.type() != pugi::node_element) continue;
        if (local_name(child) == name) return child;
        if (auto found = find_descendant(child, name)) return found;
    }
    return {};
}

// The parser's own message reaches the client under the MalformedXML code.
std::vector<storage::Tag> parse_or_refuse(Request& request) {
    try {
        return _parse_tagging_document(request.buffered_body());
    } catch (const DocumentError& e) {
        throw S3Error("MalformedXML", e.what());
    }
}

// Object tag failures: a message naming the bucket means the bucket is missing, any other the
// object (or its key breaks the rules).
S3Error object_tag_error(const storage::StorageError& e) {
    return S3Error(names_bucket(e.what()) ? "NoSuchBucket" : "NoSuchKey", e.what());
}

}  // namespace

// The root element is matched by local name, so a prefixed or namespaced Tagging element is
// accepted. A missing TagSet yields an empty list rather than an error.
std::vector<storage::Tag> _parse_tagging_document(std::string_view body) {
    auto parsed = parse_config_document(body);
    if (!parsed) throw DocumentError("Malformed XML");
    auto root = parsed.root();
    if (local_name(root) != "Tagging") throw DocumentError("Root element must be Tagging");
    std::vector<storage::Tag> tags;
    auto tag_set = find_descendant(root, "TagSet");
    if (!tag_set) return tags;
    for (const auto& tag : find_children(tag_set, "Tag")) {
        // Keys are trimmed, so " a " is stored as "a", and a key that is blank after trimming
        // drops the whole tag.
        std::string key(util::trim(node_text(find_child(tag, "Key"))));
        if (key.empty()) continue;
        // Values keep their white space: "  " is a legitimate value.
        tags.push_back({std::move(key), node_text(find_child(tag, "Value"))});
    }
    return tags;
}

// An empty list still renders the container, as <Tagging><TagSet /></Tagging>.
XmlElement _render_tagging_document(const std::vector<storage::Tag>& tags) {
    XmlElement root("Tagging");
    auto& tag_set = root.add("TagSet");
    for (const auto& tag : tags) {
        auto& element = tag_set.add("Tag");
        element.add("Key", tag.key);
        element.add("Value", tag.value);
    }
    return root;
}

Response _bucket_tagging_handler(Api& api, Request& request, const std::string& bucket) {
    // Every method on bucket tags needs the "policy" action, reading included.
    Access access = require_authorized(api, request, "policy", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    auto& store = api._storage();
    try {
        if (request.method == "GET") {
            auto tags = store.get_bucket_tags(bucket);
            // An empty stored set is reported as absent, so a PUT of a document without tags is
            // followed by this error on GET.
            if (tags.empty()) throw S3Error("NoSuchTagSet", "No tags are configured for this bucket");
            return _xml_response(_render_tagging_document(tags));
        }
        if (request.method == "DELETE") {
            store.set_bucket_tags(bucket, std::nullopt);
            log::info("Bucket tags deleted");
            return Response::empty(204);
        }
        // Any method other than GET and DELETE is handled as a PUT.
        auto tags = parse_or_refuse(request);
        if (tags.size() > MAX_BUCKET_TAGS) throw S3Error("InvalidTag", "A maximum of 50 tags is supported");
        store.set_bucket_tags(bucket, tags);
        log::info("Bucket tags updated");
        return Response::empty(204);
    } catch (const storage::StorageError& e) {
        // Every storage failure here is reported as a missing bucket, whatever its message.
        throw S3Error("NoSuchBucket", e.what());
    }
}

Response _object_tagging_handler(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    // GET needs "read" on the object; DELETE and PUT need "write".
    Access access = require_authorized(api, request, request.method == "GET" ? "read" : "write", bucket, key);
    if (!access.allowed()) return std::move(*access.denied);
    auto& store = api._storage();
    try {
        // Unlike bucket tags, an object without tags answers with an empty TagSet, not an error.
        if (request.method == "GET") return _xml_response(_render_tagging_document(store.get_object_tags(bucket, key)));
        if (request.method == "DELETE") {
            store.delete_object_tags(bucket, key);
            log::info("Object tags deleted");
            return Response::empty(204);
        }
        auto tags = parse_or_refuse(request);
        if (tags.size() > MAX_OBJECT_TAGS) throw S3Error("InvalidTag", "A maximum of 10 tags is supported for objects");
        store.set_object_tags(bucket, key, tags);
        log::info("Object tags updated");
        return Response::empty(204);
    } catch (const storage::StorageError& e) {
        throw object_tag_error(e);
    }
}

}  // namespace harlix::s3_api
