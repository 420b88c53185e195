// Bucket versioning, location, ACL, version listing and quota.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/logging.hpp"
#include "s3_api/authz.hpp"
#include "s3_api/bucket_names.hpp"
#include "s3_api/config_documents.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/json_body.hpp"
#include "s3_api/operations.hpp"
#include "storage/object_store.hpp"
#include "util/encoding.hpp"
#include "util/time.hpp"

namespace harlix::s3_api {

// Returns true only for a Status of Enabled, after trimming surrounding whitespace. Suspended or
// an empty Status text gives false. Any other value, a blank body, unparsable XML or another root
// element raises DocumentError, which the versioning handler turns into MalformedXML. The
// comparison is case-sensitive, so " Enabled " yields true while "enabled" is refused.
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

// The default region us-east-1 is written as an empty LocationConstraint element; any other region
// appears by name.
XmlElement _render_location_document(std::string_view region) {
    return XmlElement("LocationConstraint", region == "us-east-1" ? std::string() : std::string(region));
}

// Builds one grant of FULL_CONTROL that names the given key and display name as both owner and
// grantee. The xsi namespace is declared on the root because the Grantee carries an xsi:type
// attribute.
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
    // Exactly one branch fills limit, chosen by JSON type. Booleans, arrays, objects and
    // unparsable text leave it empty and are refused as not integers. Unsigned values above
    // INT64_MAX are refused the same way instead of wrapping.
    std::optional<std::int64_t> limit;
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) limit = value.get<std::int64_t>();
    } else if (value.is_number_integer()) {
        limit = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        // Worked cases: 3.9 becomes 3, and -0.5 truncates to negative zero, which converts to 0
        // and passes the non-negative check. 1e19 falls outside the bound and is refused.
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

// A key whose value is null counts as absent. An absent body, a non-object or {} is
// MalformedRequest, and an object with neither key given is InvalidArgument. Only the given keys
// are set, so {"max_objects": null, "max_size_bytes": "100"} yields a byte limit of 100 and leaves
// max_objects at its QuotaLimits default.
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

// An unset limit is written as JSON null rather than left out. The byte limit is named max_bytes
// here, although the request body calls it max_size_bytes.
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

// Reading and setting versioning both require the policy action. GET renders the current state,
// and every other method is treated as a set. Any StorageError on either path is answered as
// NoSuchBucket.
Response _bucket_versioning_handler(Api& api, Request& request, const std::string& bucket) {
    Access access = require_authorized(api, request, "policy", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    auto& store = api._storage();
    try {
        if (request.method == "GET") return _xml_response(_render_versioning_document(store.is_versioning_enabled(bucket)));
        bool enabled = false;
        // The inner catch turns parse failures into S3Error before the outer catch sees them, so a
        // bad document is answered MalformedXML and never as a missing bucket.
        try {
            enabled = _parse_versioning_document(request.buffered_body());
        } catch (const DocumentError& e) {
            throw S3Error("MalformedXML", e.what());
        }
        store.set_bucket_versioning(bucket, enabled);
    } catch (const storage::StorageError& e) {
        throw S3Error("NoSuchBucket", e.what());
    }
    log::info("Bucket versioning updated");
    return Response::empty(200);
}

// Requires only the list action. The bucket must exist before the region is read. An unset
// AWS_REGION falls back to us-east-1 and so renders as an empty LocationConstraint.
Response _bucket_location_handler(Api& api, Request& request, const std::string& bucket) {
    Access access = require_authorized(api, request, "list", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    if (!bucket_found(api._storage(), bucket)) throw S3Error("NoSuchBucket", "Bucket does not exist");
    return _xml_response(_render_location_document(api.setting("AWS_REGION", "us-east-1")));
}

Response _bucket_acl_handler(Api& api, Request& request, const std::string& bucket) {
    Access access = require_authorized(api, request, "policy", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    if (!bucket_found(api._storage(), bucket)) throw S3Error("NoSuchBucket", "Bucket does not exist");
    if (request.method == "PUT") {
        // Canned ACLs (x-amz-acl, "private" when absent) are accepted and not kept: access is
        // decided by IAM and bucket policies alone.
        log::info("Bucket ACL set (canned)");
        return http::Response::empty(200);
    }
    return _xml_response(_render_acl_document(access.principal->access_key, access.principal->display_name));
}

Response _object_acl_handler(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    Access access = require_authorized(api, request, request.method == "GET" ? "read" : "policy", bucket, key);
    if (!access.allowed()) return std::move(*access.denied);
    try {
        // The object is opened only to show that it exists, and the handle is discarded. Any
        // storage failure is answered NoSuchKey before the method is looked at.
        api._storage().open_object(bucket, key);
    } catch (const storage::StorageError&) {
        throw S3Error("NoSuchKey", "Object not found");
    }
    // As for buckets: canned ACLs are accepted and not kept, and the owner has full control.
    if (request.method == "PUT") {
        log::info("Object ACL set (canned)");
        return http::Response::empty(200);
    }
    return _xml_response(_render_acl_document(access.principal->access_key, access.principal->display_name));
}

// Missing parameters become empty strings. max-keys is capped only from above: 5000 becomes 1000,
// while 0 or a negative value passes through. The listing then refuses its first version and
// answers IsTruncated true with no NextKeyMarker.
VersionsQuery versions_query(const http::Request& request) {
    VersionsQuery query;
    query.prefix = request.query_value("prefix").value_or("");
    query.delimiter = request.query_value("delimiter").value_or("");
    query.key_marker = request.query_value("key-marker").value_or("");
    query.version_id_marker = request.query_value("version-id-marker").value_or("");
    if (auto text = request.query_value("max-keys")) {
        auto value = parse_decimal_integer(*text);
        if (!value) throw S3Error("InvalidArgument", "max-keys must be an integer");
        query.max_keys = std::min<std::int64_t>(*value, 1000);
    }
    return query;
}

// Walks objects in the given order. For each key under the prefix, it lists the current version as
// version id null with IsLatest true. It then lists the versions returned by archived_versions, in
// their order, with IsLatest false. The delimiter is only echoed. One page holds at most max_keys
// versions across all keys.
XmlElement _render_versions_listing(std::string_view bucket, const VersionsQuery& query,
                                    const std::vector<storage::ObjectMeta>& objects,
                                    const ArchivedVersionsOf& archived_versions) {
    XmlElement root("ListVersionsResult");
    root.set_attribute("xmlns", std::string(S3_XMLNS));
    root.add("Name", std::string(bucket));
    root.add("Prefix", query.prefix);
    root.add("KeyMarker", query.key_marker);
    const bool resuming = !query.key_marker.empty() && !query.version_id_marker.empty();
    if (resuming) root.add("VersionIdMarker", query.version_id_marker);
    root.add("MaxKeys", std::to_string(query.max_keys));
    if (!query.delimiter.empty()) root.add("Delimiter", query.delimiter);

    // The two next markers always hold the last version added, so they name the point where the
    // following page resumes.
    std::int64_t listed = 0;
    bool truncated = false;
    std::optional<std::string> next_key_marker;
    std::string next_version_id_marker;
    // Adds one version unless the page is full (then the listing is truncated).
    auto add_version = [&](const std::string& key, const std::string& version_id, bool latest,
                           const std::string& last_modified, const std::string& etag, std::uint64_t size) {
        // A refused version is not written, and the markers still point at the version before it,
        // so the next request starts with the refused one.
        if (listed >= query.max_keys) {
            truncated = true;
            return false;
        }
        auto& version = root.add("Version");
        version.add("Key", key);
        version.add("VersionId", version_id);
        version.add("IsLatest", xml_bool(latest));
        version.add("LastModified", last_modified);
        version.add("ETag", quoted_etag(etag));
        version.add("Size", std::to_string(size));
        version.add("StorageClass", "STANDARD");
        auto& owner = version.add("Owner");
        owner.add("ID", "local-owner");
        owner.add("DisplayName", "Local Owner");
        ++listed;
        next_key_marker = key;
        next_version_id_marker = version_id;
        return true;
    };

    for (const auto& object : objects) {
        if (!object.key.starts_with(query.prefix)) continue;
        // Resuming inside the marker's key skips its versions up to and including the marker.
        const bool resume_here = resuming && object.key == query.key_marker;
        // With a key marker, earlier keys are skipped. The marker key itself is skipped entirely
        // unless a version-id marker is also given; then its current version is skipped and its
        // archived versions resume after the marked one. Example: markers b and v2, with b
        // archived as v1, v2, v3, list v3 first and then keys after b.
        if (!query.key_marker.empty() && object.key < query.key_marker) continue;
        if (object.key == query.key_marker && !resume_here) continue;
        if (!resume_here &&
            !add_version(object.key, "null", true, util::s3_timestamp(object.last_modified), object.etag, object.size))
            break;

        std::vector<storage::ObjectVersion> versions;
        try {
            versions = archived_versions(object.key);
        } catch (const storage::StorageError&) {
            continue;  // unreadable archive: the current version alone is listed
        }
        auto first = versions.begin();
        // A marker of null names the current version, so every archived version follows. A marker
        // id that is not found leaves first at the end, and none of this key's archived versions
        // are listed.
        if (resume_here && query.version_id_marker != "null") {
            first = std::find_if(versions.begin(), versions.end(),
                                 [&](const auto& v) { return v.version_id == query.version_id_marker; });
            if (first != versions.end()) ++first;
        }
        for (auto it = first; it != versions.end(); ++it) {
            // Archived versions with an empty id are shown as unknown. Their archived_at text is
            // used as LastModified unchanged, unlike the formatted timestamp of the current
            // version.
            if (!add_version(object.key, it->version_id.empty() ? "unknown" : it->version_id, false, it->archived_at,
                             it->etag, it->size))
                break;
        }
        if (truncated) break;
    }
    root.add("IsTruncated", xml_bool(truncated));
    if (truncated && next_key_marker) {
        root.add("NextKeyMarker", *next_key_marker);
        root.add("NextVersionIdMarker", next_version_id_marker);
    }
    return root;
}

// The bucket's whole object list is read before the query is parsed, so for a missing bucket
// NoSuchBucket wins over a bad max-keys. The lambda captures store and bucket by reference and
// reads a key's archived versions only when the listing reaches that key.
Response _bucket_list_versions_handler(Api& api, Request& request, const std::string& bucket) {
    Access access = _principal_or_anonymous(api, request, "list", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    auto& store = api._storage();
    std::vector<storage::ObjectMeta> objects;
    try {
        objects = store.list_objects_all(bucket);
    } catch (const storage::StorageError& e) {
        throw S3Error("NoSuchBucket", e.what());
    }
    VersionsQuery query = versions_query(request);
    return _xml_response(_render_versions_listing(bucket, query, objects, [&](const std::string& key) {
        return store.list_object_versions(bucket, key);
    }));
}

// Every method needs the policy action and an existing bucket, so a missing bucket is reported
// before the body is checked. GET with neither limit set is NoSuchQuotaConfiguration, and DELETE
// clears both limits. Any other method parses the JSON body and stores the limits, answering 204.
Response _bucket_quota_handler(Api& api, Request& request, const std::string& bucket) {
    Access access = require_authorized(api, request, "policy", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    auto& store = api._storage();
    if (!bucket_found(store, bucket)) throw S3Error("NoSuchBucket", "Bucket does not exist");
    if (request.method == "GET") {
        storage::BucketQuota quota = store.get_bucket_quota(bucket);
        if (!quota.max_bytes && !quota.max_objects)
            throw S3Error("NoSuchQuotaConfiguration", "No quota configuration found");
        storage::BucketStats stats = store.bucket_stats(bucket);
        return _json_response(_quota_answer(quota.max_bytes, quota.max_objects, stats.bytes, stats.objects));
    }
    if (request.method == "DELETE") {
        store.set_bucket_quota(bucket, std::nullopt, std::nullopt);
        log::info("Bucket quota deleted");
        return Response::empty(204);
    }
    QuotaLimits limits = _parse_quota_body(read_json_body(request));
    try {
        store.set_bucket_quota(bucket, limits.max_size_bytes, limits.max_objects);
    } catch (const storage::StorageError& e) {
        throw S3Error("NoSuchBucket", e.what());
    }
    log::info("Bucket quota updated");
    return Response::empty(204);
}

}  // namespace harlix::s3_api
