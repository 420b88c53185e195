// Bucket lifecycle configuration documents. The rules are kept and served back; nothing in the
// system expires objects by them.
#include <nlohmann/json.hpp>

#include "app/logging.hpp"
#include "s3_api/authz.hpp"
#include "s3_api/bucket_names.hpp"
#include "s3_api/config_documents.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"
#include "storage/object_store.hpp"
#include "util/encoding.hpp"

namespace harlix::s3_api {
namespace {

// A day count: the trimmed text of the child as a decimal integer, absent when the child is
// missing or has no text.
std::optional<std::int64_t> day_count(const pugi::xml_node& parent, std::string_view name) {
    // A child that is present but has no text counts as absent, like a missing one. Text that does
    // not parse raises DocumentError quoting the trimmed text, for example Days " x " gives "Days
    // must be an integer, not 'x'".
    auto node = find_child(parent, name);
    std::string text = node_text(node);
    if (text.empty()) return std::nullopt;
    auto value = parse_decimal_integer(text);
    if (!value)
        throw DocumentError(std::string(name) + " must be an integer, not '" + std::string(util::trim(text)) + "'");
    return value;
}

// Converts one Rule element into a JSON object holding only the members it found, except Status,
// which is always set. A Rule with no recognized children still yields {"Status": "Enabled"}.
util::Json parse_rule(const pugi::xml_node& rule_node) {
    util::Json rule = util::Json::object();

    std::string id(util::trim(node_text(find_child(rule_node, "ID"))));
    if (!id.empty()) rule["ID"] = id;

    // A non-empty Prefix inside Filter wins. Otherwise a top-level Prefix element is kept even
    // when empty, so <Prefix/> stores "" while no Prefix stores nothing.
    std::string filter_prefix = node_text(find_child(find_child(rule_node, "Filter"), "Prefix"));
    auto prefix_node = find_child(rule_node, "Prefix");
    if (!filter_prefix.empty())
        rule["Prefix"] = filter_prefix;
    else if (prefix_node)
        rule["Prefix"] = node_text(prefix_node);

    std::string status(util::trim(node_text(find_child(rule_node, "Status"))));
    // Status is kept as written after trimming; it is not checked against Enabled or Disabled.
    rule["Status"] = status.empty() ? "Enabled" : status;

    if (auto expiration_node = find_child(rule_node, "Expiration")) {
        util::Json expiration = util::Json::object();
        if (auto days = day_count(expiration_node, "Days")) expiration["Days"] = *days;
        std::string date = node_text(find_child(expiration_node, "Date"));
        if (!date.empty()) expiration["Date"] = std::string(util::trim(date));
        std::string marker =
            util::ascii_lower(util::trim(node_text(find_child(expiration_node, "ExpiredObjectDeleteMarker"))));
        if (marker == "1" || marker == "true") expiration["ExpiredObjectDeleteMarker"] = true;
        // Expiration is dropped unless Days, Date or a true ExpiredObjectDeleteMarker was given;
        // the marker is stored only when true.
        if (!expiration.empty()) rule["Expiration"] = std::move(expiration);
    }
    // NoncurrentVersionExpiration and AbortIncompleteMultipartUpload are kept only when their day
    // count is present.
    if (auto noncurrent = find_child(rule_node, "NoncurrentVersionExpiration")) {
        if (auto days = day_count(noncurrent, "NoncurrentDays")) rule["NoncurrentVersionExpiration"] = {{"NoncurrentDays", *days}};
    }
    if (auto abort = find_child(rule_node, "AbortIncompleteMultipartUpload")) {
        if (auto days = day_count(abort, "DaysAfterInitiation"))
            rule["AbortIncompleteMultipartUpload"] = {{"DaysAfterInitiation", *days}};
    }
    return rule;
}

// Adds the named members of a stored object that are set, as child elements.
void add_members(XmlElement& element, const util::Json& object, std::initializer_list<std::string_view> names) {
    // Non-object input adds nothing. Values go through json_text, so numeric day counts render as
    // their text.
    if (!object.is_object()) return;
    for (auto name : names) {
        auto it = object.find(std::string(name));
        if (it == object.end() || it->is_null()) continue;
        element.add(std::string(name), json_text(*it));
    }
}

}  // namespace

// Returns one rule per Rule child, in document order. A root with no Rule returns an empty array,
// which the handler stores and a later GET reports as NoSuchLifecycleConfiguration. Parse failures
// carry the parser's message after the fixed prefix.
util::Json _parse_lifecycle_config(std::string_view body) {
    auto parsed = parse_config_document(body);
    if (!parsed) throw DocumentError("Unable to parse XML document: " + parsed.error);
    auto root = parsed.root();
    if (local_name(root) != "LifecycleConfiguration") throw DocumentError("Root element must be LifecycleConfiguration");
    util::Json rules = util::Json::array();
    for (const auto& rule_node : find_children(root, "Rule")) rules.push_back(parse_rule(rule_node));
    return rules;
}

// Writes the S3 namespace on the root. Each rule always gets ID, Filter and Status, even when
// empty, while Prefix inside Filter and the optional actions appear only when stored.
// ExpiredObjectDeleteMarker is written as "true" only when truthy.
XmlElement _render_lifecycle_config(const util::Json& rules) {
    XmlElement root("LifecycleConfiguration");
    root.set_attribute("xmlns", std::string(S3_XMLNS));
    if (!rules.is_array()) return root;
    for (const auto& rule : rules) {
        if (!rule.is_object()) continue;
        auto& element = root.add("Rule");
        element.add("ID", json_text(rule.value("ID", util::Json())));
        auto& filter = element.add("Filter");
        std::string prefix = json_text(rule.value("Prefix", util::Json()));
        if (!prefix.empty()) filter.add("Prefix", prefix);
        element.add("Status", json_text(rule.value("Status", util::Json())));
        if (auto it = rule.find("Expiration"); it != rule.end() && it->is_object()) {
            auto& expiration = element.add("Expiration");
            add_members(expiration, *it, {"Days", "Date"});
            if (json_truthy(it->value("ExpiredObjectDeleteMarker", util::Json())))
                expiration.add("ExpiredObjectDeleteMarker", "true");
        }
        if (auto it = rule.find("NoncurrentVersionExpiration"); it != rule.end() && it->is_object())
            add_members(element.add("NoncurrentVersionExpiration"), *it, {"NoncurrentDays"});
        if (auto it = rule.find("AbortIncompleteMultipartUpload"); it != rule.end() && it->is_object())
            add_members(element.add("AbortIncompleteMultipartUpload"), *it, {"DaysAfterInitiation"});
    }
    return root;
}

// Unlike the CORS and encryption handlers, this one checks the bucket up front, so GET and DELETE
// on a missing bucket answer NoSuchBucket. A blank PUT body is refused instead of clearing the
// rules. A successful PUT answers 200 where DELETE answers 204, and only the store write is
// guarded against StorageError.
Response _bucket_lifecycle_handler(Api& api, Request& request, const std::string& bucket) {
    Access access = require_authorized(api, request, "policy", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    auto& store = api._storage();
    if (!bucket_found(store, bucket)) throw S3Error("NoSuchBucket", "Bucket does not exist");
    if (request.method == "GET") {
        auto rules = store.get_bucket_lifecycle(bucket);
        if (!rules || !rules->is_array() || rules->empty())
            throw S3Error("NoSuchLifecycleConfiguration", "The lifecycle configuration does not exist");
        return _xml_response(_render_lifecycle_config(*rules));
    }
    if (request.method == "DELETE") {
        store.set_bucket_lifecycle(bucket, std::nullopt);
        log::info("Bucket lifecycle deleted");
        return Response::empty(204);
    }
    const std::string& body = request.buffered_body();
    if (is_blank(body)) throw S3Error("MalformedXML", "Request body is required");
    util::Json rules;
    try {
        rules = _parse_lifecycle_config(body);
    } catch (const DocumentError& e) {
        throw S3Error("MalformedXML", e.what());
    }
    try {
        store.set_bucket_lifecycle(bucket, rules);
    } catch (const storage::StorageError& e) {
        throw S3Error("NoSuchBucket", e.what());
    }
    log::info("Bucket lifecycle updated");
    return Response::empty(200);
}

}  // namespace harlix::s3_api
