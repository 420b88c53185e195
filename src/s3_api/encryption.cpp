// Bucket default-encryption documents.
#include <nlohmann/json.hpp>

#include "app/logging.hpp"
#include "s3_api/authz.hpp"
#include "s3_api/config_documents.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"
#include "storage/object_store.hpp"
#include "util/encoding.hpp"

namespace harlix::s3_api {
namespace {

// The last child element of that local name; an empty node if none.
pugi::xml_node find_last_child(const pugi::xml_node& parent, std::string_view name) {
    // Walks every match so the latest one replaces earlier ones. A default-constructed
    // pugi::xml_node is empty and tests false.
    pugi::xml_node last;
    for (const auto& child : find_children(parent, name)) last = child;
    return last;
}

}  // namespace

// Turns a ServerSideEncryptionConfiguration document into {"Rules": [...]}, each rule holding a
// nested ApplyServerSideEncryptionByDefault object. A Rule without that element is skipped
// silently, but if no rule survives the document is refused. A defaults element without a
// non-blank SSEAlgorithm aborts the whole document.
util::Json _parse_encryption_document(std::string_view body) {
    auto parsed = parse_config_document(body);
    if (!parsed) throw DocumentError("Malformed XML");
    auto root = parsed.root();
    if (local_name(root) != "ServerSideEncryptionConfiguration")
        throw DocumentError("Root element must be ServerSideEncryptionConfiguration");
    util::Json rules = util::Json::array();
    for (const auto& rule_node : find_children(root, "Rule")) {
        // When a Rule repeats the defaults element, only the last one is read.
        auto defaults = find_last_child(rule_node, "ApplyServerSideEncryptionByDefault");
        if (!defaults) continue;
        auto algorithm_node = find_child(defaults, "SSEAlgorithm");
        std::string algorithm(util::trim(node_text(algorithm_node)));
        if (!algorithm_node || algorithm.empty()) throw DocumentError("SSEAlgorithm is required");
        util::Json apply = util::Json::object();
        apply["SSEAlgorithm"] = algorithm;
        auto key_node = find_child(defaults, "KMSMasterKeyID");
        std::string key_text = node_text(key_node);
        // KMSMasterKeyID is stored trimmed, and only when its element has text.
        if (!key_text.empty()) apply["KMSMasterKeyID"] = std::string(util::trim(key_text));
        util::Json rule = util::Json::object();
        rule["ApplyServerSideEncryptionByDefault"] = std::move(apply);
        auto bucket_key = find_last_child(rule_node, "BucketKeyEnabled");
        std::string bucket_key_text = node_text(bucket_key);
        // BucketKeyEnabled is stored only when given. After trimming and lower-casing, "1" or
        // "true" (for example " TRUE ") give true, and any other text gives false.
        if (!bucket_key_text.empty()) {
            std::string flag = util::ascii_lower(util::trim(bucket_key_text));
            rule["BucketKeyEnabled"] = flag == "1" || flag == "true";
        }
        rules.push_back(std::move(rule));
    }
    if (rules.empty()) throw DocumentError("At least one Rule is required");
    return util::Json{{"Rules", std::move(rules)}};
}

// Always emits the nested form, even for rules stored flat: a stored rule {"SSEAlgorithm":
// "AES256"} renders as Rule/ApplyServerSideEncryptionByDefault/SSEAlgorithm with AES256. A
// configuration that is not an object, or has no Rules array, renders an empty root.
XmlElement _render_encryption_document(const util::Json& configuration) {
    XmlElement root("ServerSideEncryptionConfiguration");
    if (!configuration.is_object()) return root;
    auto rules = configuration.find("Rules");
    if (rules == configuration.end() || !rules->is_array()) return root;
    for (const auto& rule : *rules) {
        if (!rule.is_object()) continue;
        // Older documents carry the algorithm and key id on the rule itself.
        const util::Json* defaults = &rule;
        auto nested = rule.find("ApplyServerSideEncryptionByDefault");
        if (nested != rule.end() && nested->is_object()) defaults = &*nested;
        auto& element = root.add("Rule");
        auto& apply = element.add("ApplyServerSideEncryptionByDefault");
        // SSEAlgorithm is written even when the stored rule lacks it, while KMSMasterKeyID is
        // written only when non-empty.
        apply.add("SSEAlgorithm", json_text(defaults->value("SSEAlgorithm", util::Json())));
        std::string key_id = json_text(defaults->value("KMSMasterKeyID", util::Json()));
        if (!key_id.empty()) apply.add("KMSMasterKeyID", key_id);
        auto bucket_key = rule.find("BucketKeyEnabled");
        // BucketKeyEnabled is read from the rule itself, never from the nested defaults, and
        // written through json_truthy.
        if (bucket_key != rule.end()) element.add("BucketKeyEnabled", xml_bool(json_truthy(*bucket_key)));
    }
    return root;
}

// Authorization uses the "policy" action. A StorageError from the read or from either write
// becomes NoSuchBucket.
Response _bucket_encryption_handler(Api& api, Request& request, const std::string& bucket) {
    Access access = require_authorized(api, request, "policy", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    auto& store = api._storage();
    try {
        if (request.method == "GET") {
            util::Json configuration = store.get_bucket_encryption(bucket);
            // An absent configuration, a non-object and an empty object all mean none is set.
            if (!configuration.is_object() || configuration.empty())
                throw S3Error("ServerSideEncryptionConfigurationNotFoundError",
                              "No server-side encryption configuration found");
            return _xml_response(_render_encryption_document(configuration));
        }
        // PUT; there is no DELETE, an empty PUT removes the configuration.
        const std::string& body = request.buffered_body();
        if (is_blank(body)) {
            store.set_bucket_encryption(bucket, std::nullopt);
            log::info("Bucket encryption cleared");
            return Response::empty(204);
        }
        util::Json configuration;
        try {
            configuration = _parse_encryption_document(body);
        } catch (const DocumentError& e) {
            throw S3Error("MalformedXML", e.what());
        }
        store.set_bucket_encryption(bucket, configuration);
        log::info("Bucket encryption updated");
        return Response::empty(204);
    } catch (const storage::StorageError& e) {
        throw S3Error("NoSuchBucket", e.what());
    }
}

}  // namespace harlix::s3_api
