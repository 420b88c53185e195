// Bucket versioning, location, ACL, version listing and quota.
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/logging.hpp"
#include "s3_api/authz.hpp"
#include "s3_api/config_documents.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"
#include "storage/object_store.hpp"
#include "util/encoding.hpp"

namespace harlix::s3_api {

bool _parse_versioning_document(std::string_view body) {
    if (is_blank(body)) throw DocumentError("Request body is required");
    auto parsed = parse_config_document(body);
    if (!parsed) throw DocumentError("Unable to parse XML document");
    auto root = parsed.root();
    if (local_name(root) != "VersioningConfiguration")
        throw DocumentError("Root element must be VersioningConfiguration");
    std::string status(util::trim(node_text(find_child(root, "Status"))));
    if (status == "Enabled") return true;
    if (status.empty() || status == "Suspended") return false;
    throw DocumentError("Status must be Enabled or Suspended");
}

XmlElement _render_versioning_document(bool enabled) {
    XmlElement root("VersioningConfiguration");
    root.add("Status", enabled ? "Enabled" : "Suspended");
    return root;
}

XmlElement _render_location_document(std::string_view region) {
    return XmlElement("LocationConstraint", region == "us-east-1" ? std::string() : std::string(region));
}

XmlElement _render_acl_document(std::string_view access_key, std::string_view display_name) {
    XmlElement root("AccessControlPolicy");
    root.set_attribute("xmlns:xsi", std::string(XSI_XMLNS));
    auto& owner = root.add("Owner");
    owner.add("ID", std::string(access_key));
    owner.add("DisplayName", std::string(display_name));
    auto& grant = root.add("AccessControlList").add("Grant");
    auto& grantee = grant.add("Grantee");
    grantee.set_attribute("xsi:type", "CanonicalUser");
    grantee.add("ID", std::string(access_key));
    grantee.add("DisplayName", std::string(display_name));
    grant.add("Permission", "FULL_CONTROL");
    return root;
}

namespace {

// A quota limit as the body gives it: a JSON number (a fraction cut toward zero) or a text
// holding a decimal integer.
std::int64_t quota_limit(const std::string& name, const util::Json& value) {
    std::optional<std::int64_t> limit;
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) limit = value.get<std::int64_t>();
    } else if (value.is_number_integer()) {
        limit = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        double number = std::trunc(value.get<double>());
        // Only values an int64 holds exactly; anything larger is no usable limit.
        if (number >= -9.2e18 && number <= 9.2e18) limit = static_cast<std::int64_t>(number);
    } else if (value.is_string()) {
        limit = parse_decimal_integer(value.get_ref<const std::string&>());
    }
    if (!limit) throw S3Error("InvalidArgument", name + " must be an integer");
    if (*limit < 0) throw S3Error("InvalidArgument", name + " must be non-negative");
    return *limit;
}

}  // namespace

QuotaLimits _parse_quota_body(const std::optional<util::Json>& body) {
    if (!body || !body->is_object() || body->empty())
        throw S3Error("MalformedRequest", "Request body must be JSON with quota limits");
    auto given = [&](const char* name) {
        auto it = body->find(name);
        return it != body->end() && !it->is_null();
    };
    if (!given("max_size_bytes") && !given("max_objects"))
        throw S3Error("InvalidArgument", "At least one of max_size_bytes or max_objects is required");
    QuotaLimits limits;
    if (given("max_size_bytes")) limits.max_size_bytes = quota_limit("max_size_bytes", body->at("max_size_bytes"));
    if (given("max_objects")) limits.max_objects = quota_limit("max_objects", body->at("max_objects"));
    return limits;
}

util::Json _quota_answer(std::optional<std::uint64_t> max_bytes, std::optional<std::uint64_t> max_objects,
                         std::uint64_t bytes, std::uint64_t objects) {
    util::Json quota = util::Json::object();
    quota["max_bytes"] = max_bytes ? util::Json(*max_bytes) : util::Json();
    quota["max_objects"] = max_objects ? util::Json(*max_objects) : util::Json();
    util::Json usage = util::Json::object();
    usage["bytes"] = bytes;
    usage["objects"] = objects;
    return util::Json{{"quota", std::move(quota)}, {"usage", std::move(usage)}};
}

Response _bucket_versioning_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "Bucket versioning");
}

Response _bucket_location_handler(Api& api, Request& request, const std::string& bucket) {
    Access access = require_authorized(api, request, "list", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    if (!api._storage().bucket_exists(bucket)) throw S3Error("NoSuchBucket", "Bucket does not exist");
    return _xml_response(_render_location_document(api.setting("AWS_REGION", "us-east-1")));
}

Response _bucket_acl_handler(Api& api, Request& request, const std::string& bucket) {
    Access access = require_authorized(api, request, "policy", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    if (!api._storage().bucket_exists(bucket)) throw S3Error("NoSuchBucket", "Bucket does not exist");
    if (request.method == "PUT") {
        // Canned ACLs (x-amz-acl, "private" when absent) are accepted and not kept: access is
        // decided by IAM and bucket policies alone.
        log::info("Bucket ACL set (canned)");
        return http::Response::empty(200);
    }
    return _xml_response(_render_acl_document(access.principal->access_key, access.principal->display_name));
}

Response _bucket_list_versions_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "ListObjectVersions");
}

Response _bucket_quota_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "Bucket quota");
}

}  // namespace harlix::s3_api
