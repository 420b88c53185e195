// Bucket CORS configuration documents.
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

// The request element of each list member of a rule, in rendering order.
struct CorsList {
    // Key of the JSON array that holds this list in a parsed or stored rule.
    std::string_view member;
    // Name of the repeated XML child element. Each such element adds one entry to that array when
    // parsing and is written once per entry when rendering.
    std::string_view element;
};
constexpr CorsList CORS_LISTS[] = {
    {"AllowedOrigins", "AllowedOrigin"},
    {"AllowedMethods", "AllowedMethod"},
    {"AllowedHeaders", "AllowedHeader"},
    {"ExposeHeaders", "ExposeHeader"},
};

// The trimmed, non-empty entries of a stored or parsed list.
util::Json clean_entries(const util::Json& list, bool upper) {
    util::Json out = util::Json::array();
    // A missing or non-array member yields an empty array. The caller treats that as absent, or,
    // for origins and methods, as an error.
    if (!list.is_array()) return out;
    for (const auto& entry : list) {
        std::string text(util::trim(json_text(entry)));
        if (text.empty()) continue;
        // Entries keep their input order and duplicates are kept. With upper set, a method written
        // " get " is stored as "GET".
        out.push_back(upper ? util::ascii_upper(text) : text);
    }
    return out;
}

}  // namespace

// Builds one JSON rule per CORSRule child of the root, each starting with all four lists empty so
// later steps can index them. List entries keep the raw element text; _sanitize_cors_rules trims
// them later. A DocumentError here becomes MalformedXML in the handler, and a document with no
// CORSRule returns an empty array.
util::Json _parse_cors_document(std::string_view body) {
    auto parsed = parse_config_document(body);
    if (!parsed) throw DocumentError("Malformed XML");
    auto root = parsed.root();
    if (local_name(root) != "CORSConfiguration") throw DocumentError("Root element must be CORSConfiguration");
    util::Json rules = util::Json::array();
    for (const auto& rule_node : find_children(root, "CORSRule")) {
        util::Json rule = util::Json::object();
        for (const auto& list : CORS_LISTS) rule[std::string(list.member)] = util::Json::array();
        for (auto child : rule_node.children()) {
            // Text and comment nodes are skipped. Element names that match no list fall through
            // the loop below and are ignored.
            if (child.type() != pugi::node_element) continue;
            std::string name = local_name(child);
            if (name == "MaxAgeSeconds") {
                std::string text = node_text(child);
                // An empty MaxAgeSeconds counts as 0; the last one given wins.
                auto seconds = util::trim(text).empty() ? std::optional<std::int64_t>(0) : parse_decimal_integer(text);
                // Any text that parse_decimal_integer rejects aborts the whole document.
                if (!seconds) throw DocumentError("MaxAgeSeconds must be an integer");
                rule["MaxAgeSeconds"] = *seconds;
                continue;
            }
            for (const auto& list : CORS_LISTS)
                if (name == list.element) rule[std::string(list.member)].push_back(node_text(child));
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

// Rebuilds each rule from its known members only, so other keys in the input never reach storage.
// Non-object rules are dropped. A rule whose origins or methods are empty after trimming throws,
// so one bad rule rejects the whole set. Empty header lists are left out rather than stored as
// empty arrays.
util::Json _sanitize_cors_rules(const util::Json& rules) {
    util::Json out = util::Json::array();
    if (!rules.is_array()) return out;
    for (const auto& rule : rules) {
        if (!rule.is_object()) continue;
        util::Json origins = clean_entries(rule.value("AllowedOrigins", util::Json()), false);
        util::Json methods = clean_entries(rule.value("AllowedMethods", util::Json()), true);
        if (origins.empty() || methods.empty())
            throw DocumentError("Each CORSRule must include AllowedOrigin and AllowedMethod entries");
        util::Json clean = util::Json::object();
        clean["AllowedOrigins"] = std::move(origins);
        clean["AllowedMethods"] = std::move(methods);
        util::Json headers = clean_entries(rule.value("AllowedHeaders", util::Json()), false);
        if (!headers.empty()) clean["AllowedHeaders"] = std::move(headers);
        util::Json expose = clean_entries(rule.value("ExposeHeaders", util::Json()), false);
        if (!expose.empty()) clean["ExposeHeaders"] = std::move(expose);
        // MaxAgeSeconds is copied as given, with no range check; a null value leaves it out.
        if (rule.contains("MaxAgeSeconds") && !rule["MaxAgeSeconds"].is_null())
            clean["MaxAgeSeconds"] = rule["MaxAgeSeconds"];
        out.push_back(std::move(clean));
    }
    return out;
}

// Element order inside each CORSRule follows CORS_LISTS, then MaxAgeSeconds. Members that are
// missing or not arrays add nothing.
XmlElement _render_cors_document(const util::Json& rules) {
    XmlElement root("CORSConfiguration");
    if (!rules.is_array()) return root;
    for (const auto& rule : rules) {
        if (!rule.is_object()) continue;
        auto& element = root.add("CORSRule");
        for (const auto& list : CORS_LISTS) {
            auto it = rule.find(std::string(list.member));
            if (it == rule.end() || !it->is_array()) continue;
            for (const auto& entry : *it) element.add(std::string(list.element), json_text(entry));
        }
        auto age = rule.find("MaxAgeSeconds");
        if (age != rule.end() && !age->is_null()) element.add("MaxAgeSeconds", json_text(*age));
    }
    return root;
}

// GET renders the stored rules, and DELETE or a blank body clears them. Any other method parses,
// sanitizes and stores the body. A StorageError anywhere in the try block, including the GET read,
// is reported as NoSuchBucket.
Response _bucket_cors_handler(Api& api, Request& request, const std::string& bucket) {
    Access access = require_authorized(api, request, "policy", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    auto& store = api._storage();
    try {
        if (request.method == "GET") {
            util::Json rules = store.get_bucket_cors(bucket);
            // A stored value that is not a non-empty array counts as no configuration.
            if (!rules.is_array() || rules.empty()) throw S3Error("NoSuchCORSConfiguration", "No CORS configuration found");
            return _xml_response(_render_cors_document(rules));
        }
        if (request.method == "DELETE") {
            store.set_bucket_cors(bucket, std::nullopt);
            log::info("Bucket CORS deleted");
            return Response::empty(204);
        }
        const std::string& body = request.buffered_body();
        if (is_blank(body)) {
            store.set_bucket_cors(bucket, std::nullopt);
            log::info("Bucket CORS cleared");
            return Response::empty(204);
        }
        util::Json rules;
        try {
            rules = _sanitize_cors_rules(_parse_cors_document(body));
        } catch (const DocumentError& e) {
            throw S3Error("MalformedXML", e.what());
        }
        // Reached only when the document has no CORSRule at all, since sanitizing throws for any
        // rule lacking origins or methods.
        if (rules.empty()) throw S3Error("InvalidRequest", "At least one CORSRule must be supplied");
        store.set_bucket_cors(bucket, rules);
        log::info("Bucket CORS updated");
        return Response::empty(204);
    } catch (const storage::StorageError& e) {
        throw S3Error("NoSuchBucket", e.what());
    }
}

}  // namespace harlix::s3_api
