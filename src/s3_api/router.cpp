/*
 * Routes the S3 API: registers the s3_api route group with its rate limits, and turns each bucket
 * or object request into the name of an operation. dispatch_bucket and dispatch_object decide from
 * the method, the query keys and the copy-source header alone, and return a Dispatch. refusal
 * turns a refused Dispatch into an error answer; otherwise find_operation looks the name up in
 * BUCKET_OPERATIONS or OBJECT_OPERATIONS and calls the function. guarded wraps these calls so
 * S3Error and out-of-space errors become error documents. register_routes creates one shared Api
 * that every route and the quick-request hook capture; the hook may answer small plain object
 * reads on the I/O thread.
 */
#include "s3_api/router.hpp"

#include "storage/object_store.hpp"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "s3_api/authz.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"

namespace harlix::s3_api {
namespace {

// A GET of an object of at most this size is answered on the I/O thread: no more than the server
// sends in one piece.
constexpr std::uint64_t QUICK_OBJECT_BYTES = 64 * 1024;

using BucketOperation = Response (*)(Api&, Request&, const std::string&);
using ObjectOperation = Response (*)(Api&, Request&, const std::string&, const std::string&);

// One bucket sub-resource: the query key that selects it, the operation name looked up in
// BUCKET_OPERATIONS, and the methods that operation accepts.
struct SubResource {
    std::string_view key;
    std::string_view operation;
    std::vector<std::string> methods;  // the methods its handler serves
};

// In the order in which present keys are collected.
const std::vector<SubResource>& subresources() {
    // Built once on first use; a function-local static is initialised thread-safely. Every
    // operation named here must also appear in BUCKET_OPERATIONS, or find_operation throws when
    // the sub-resource is requested.
    static const std::vector<SubResource> table = {
        {"versioning", "_bucket_versioning_handler", {"GET", "PUT"}},
        {"tagging", "_bucket_tagging_handler", {"GET", "PUT", "DELETE"}},
        {"cors", "_bucket_cors_handler", {"GET", "PUT", "DELETE"}},
        {"encryption", "_bucket_encryption_handler", {"GET", "PUT"}},
        {"location", "_bucket_location_handler", {"GET"}},
        {"acl", "_bucket_acl_handler", {"GET", "PUT"}},
        {"versions", "_bucket_list_versions_handler", {"GET"}},
        {"lifecycle", "_bucket_lifecycle_handler", {"GET", "PUT", "DELETE"}},
        {"quota", "_bucket_quota_handler", {"GET", "PUT", "DELETE"}},
    };
    return table;
}

struct NamedBucketOperation {
    std::string_view name;
    BucketOperation function;
};
struct NamedObjectOperation {
    std::string_view name;
    ObjectOperation function;
};

// Dispatch carries only names; these tables turn each name into a call. A name that is missing
// here surfaces only at request time, as the logic_error from find_operation.
constexpr NamedBucketOperation BUCKET_OPERATIONS[] = {
    {"list_objects", list_objects},
    {"create_bucket", create_bucket},
    {"delete_bucket", delete_bucket},
    {"delete_objects", delete_objects},
    {"_bucket_versioning_handler", _bucket_versioning_handler},
    {"_bucket_tagging_handler", _bucket_tagging_handler},
    {"_bucket_cors_handler", _bucket_cors_handler},
    {"_bucket_encryption_handler", _bucket_encryption_handler},
    {"_bucket_location_handler", _bucket_location_handler},
    {"_bucket_acl_handler", _bucket_acl_handler},
    {"_bucket_list_versions_handler", _bucket_list_versions_handler},
    {"_bucket_lifecycle_handler", _bucket_lifecycle_handler},
    {"_bucket_quota_handler", _bucket_quota_handler},
};

constexpr NamedObjectOperation OBJECT_OPERATIONS[] = {
    {"_object_tagging_handler", _object_tagging_handler},
    {"_object_acl_handler", _object_acl_handler},
    {"_initiate_multipart_upload", _initiate_multipart_upload},
    {"_complete_multipart_upload", _complete_multipart_upload},
    {"_upload_part", _upload_part},
    {"_upload_part_copy", _upload_part_copy},
    {"_copy_object", _copy_object},
    {"put_object", put_object},
    {"_list_parts", _list_parts},
    {"get_object", get_object},
    {"_abort_multipart_upload", _abort_multipart_upload},
    {"delete_object", delete_object},
};

// A linear scan is enough for about a dozen entries. An unknown name means the dispatch and the
// tables disagree, so it throws instead of answering.
template <class Table>
auto find_operation(const Table& table, std::string_view name) {
    for (const auto& entry : table)
        if (entry.name == name) return entry.function;
    throw std::logic_error("no S3 operation named " + std::string(name));
}

bool serves(const std::vector<std::string>& methods, const std::string& method) {
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// An empty operation plus an Allow list; refusal turns this into MethodNotAllowed with those
// methods.
Dispatch refuse_method(std::vector<std::string> allow) {
    Dispatch d;
    d.allow = std::move(allow);
    return d;
}

Dispatch to(std::string_view operation) {
    Dispatch d;
    d.operation = operation;
    return d;
}

// several_subresources is tested first because that Dispatch also has an empty operation. Tested
// the other way round, it would become a MethodNotAllowed with an empty Allow list.
std::optional<Response> refusal(const Request& request, const Dispatch& d) {
    if (d.several_subresources)
        return _error_response(request, "InvalidRequest", "Only a single bucket subresource can be requested at a time",
                               400);
    if (d.operation.empty()) return _method_not_allowed(request, d.allow);
    return std::nullopt;
}

// Runs an operation; its S3 refusals become error documents, and so does a full volume (507,
// which clients do not retry at once, unlike a 500). Anything else goes on to the application's
// generic 500 answer.
template <class F>
Response guarded(Request& request, F&& operation) {
    try {
        return operation();
    } catch (const S3Error& e) {
        return _error_response(request, e);
    } catch (const std::system_error& e) {
        // System errors other than a full volume are rethrown unchanged, so they reach the generic
        // 500.
        if (!is_out_of_space(e.code())) throw;
        return _error_response(request, "InsufficientStorage", INSUFFICIENT_STORAGE_MESSAGE, 507);
    }
}

// The sub-resource part of the bucket dispatch; nothing when the query names no sub-resource.
std::optional<Dispatch> dispatch_subresource(const Request& request) {
    // Counts how many sub-resource keys are present. ?versioning&tagging gives 2 and the
    // InvalidRequest refusal. A DELETE with ?acl selects acl and is refused with Allow GET, PUT.
    const SubResource* selected = nullptr;
    int present = 0;
    for (const auto& sub : subresources()) {
        if (!request.has_query(sub.key)) continue;
        // Only the first match is kept; a second match matters only because it raises the count.
        if (++present == 1) selected = &sub;
    }
    if (present == 0) return std::nullopt;
    if (present > 1) {
        Dispatch d;
        d.several_subresources = true;
        return d;
    }
    if (!serves(selected->methods, request.method)) return refuse_method(selected->methods);
    return to(selected->operation);
}

}  // namespace

// Sub-resources are checked before the method, so PUT /b?tagging reaches the tagging handler, not
// create_bucket.
Dispatch dispatch_bucket(const Request& request) {
    if (auto sub = dispatch_subresource(request)) return std::move(*sub);
    const auto& method = request.method;
    if (method == "POST") {
        if (request.has_query("delete")) return to("delete_objects");
        // A POST without ?delete is refused. The Allow list names GET, PUT and DELETE.
        return refuse_method({"GET", "PUT", "DELETE"});
    }
    if (method == "PUT") return to("create_bucket");
    if (method == "DELETE") return to("delete_bucket");
    // The routes let only GET, HEAD, PUT, DELETE and POST in, so only GET and HEAD reach this
    // line.
    return to("list_objects");  // GET and HEAD
}

// Tagging is checked before acl, so a query carrying both keys goes to tagging.
Dispatch dispatch_object(const Request& request) {
    const auto& method = request.method;
    if (request.has_query("tagging")) {
        std::vector<std::string> tagging_methods = {"GET", "PUT", "DELETE"};
        if (!serves(tagging_methods, method)) return refuse_method(std::move(tagging_methods));
        return to("_object_tagging_handler");
    }
    if (request.has_query("acl")) {
        std::vector<std::string> acl_methods = {"GET", "PUT"};
        if (!serves(acl_methods, method)) return refuse_method(std::move(acl_methods));
        return to("_object_acl_handler");
    }
    if (method == "POST") {
        if (request.has_query("uploads")) return to("_initiate_multipart_upload");
        if (request.has_query("uploadId")) return to("_complete_multipart_upload");
        return refuse_method({"GET", "PUT", "DELETE", "HEAD", "POST"});
    }
    if (method == "PUT") {
        // A part upload needs both partNumber and uploadId. A non-empty x-amz-copy-source header
        // picks the copy variant. A PUT with uploadId alone falls through to _copy_object or
        // put_object.
        if (request.has_query("partNumber") && request.has_query("uploadId"))
            return to(request.headers.get_or("x-amz-copy-source").empty() ? "_upload_part" : "_upload_part_copy");
        if (!request.headers.get_or("x-amz-copy-source").empty()) return to("_copy_object");
        return to("put_object");
    }
    // GET with ?uploadId lists parts; HEAD with ?uploadId falls through to get_object.
    if (method == "GET" && request.has_query("uploadId")) return to("_list_parts");
    if (method == "DELETE") return to(request.has_query("uploadId") ? "_abort_multipart_upload" : "delete_object");
    return to("get_object");  // GET and HEAD
}

// The same sub-resource dispatch as bucket_handler, but without guarded, so an S3Error from the
// operation reaches the caller as an exception.
std::optional<Response> _maybe_handle_bucket_subresource(Api& api, Request& request, const std::string& bucket) {
    auto d = dispatch_subresource(request);
    if (!d) return std::nullopt;
    if (auto refused = refusal(request, *d)) return refused;
    return find_operation(BUCKET_OPERATIONS, d->operation)(api, request, bucket);
}

// Dispatch, refusal and the call all run inside guarded, so an S3Error or a full volume in any
// step becomes an error document.
Response bucket_handler(Api& api, Request& request, const std::string& bucket) {
    return guarded(request, [&]() -> Response {
        auto d = dispatch_bucket(request);
        if (auto refused = refusal(request, d)) return std::move(*refused);
        return find_operation(BUCKET_OPERATIONS, d.operation)(api, request, bucket);
    });
}

Response object_handler(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    return guarded(request, [&]() -> Response {
        auto d = dispatch_object(request);
        if (auto refused = refusal(request, d)) return std::move(*refused);
        return find_operation(OBJECT_OPERATIONS, d.operation)(api, request, bucket, key);
    });
}

void register_routes(app::Application& app, Clock clock) {
    // One Api for the whole group. Each lambda holds a shared_ptr copy, which keeps it alive as
    // long as the routes.
    auto api = std::make_shared<Api>(app, std::move(clock));
    app::RouteGroup group("s3_api");
    group.csrf_exempt = true;
    // Runs for every route of the group before its handler. It always returns nothing, so the hook
    // itself never answers a request.
    group.before_request([api](Request& r) -> std::optional<Response> {
        resolve_principal(*api, r);
        return std::nullopt;
    });

    // The two routes with a fixed first segment come first; a method they do not take falls
    // through to the general routes (GET /presign/photos/a.jpg reads an object).
    group.route({"GET", "HEAD", "PUT", "DELETE"}, "/bucket-policy/{bucket}", "s3_api.bucket_policy_handler",
                [api](Request& r) {
                    // Fixed-prefix routes call their operation directly, so they wrap it in
                    // guarded themselves.
                    return guarded(r, [&] { return bucket_policy_handler(*api, r, r.params.at("bucket")); });
                },
                api->setting("RATE_LIMIT_S3_BUCKET_POLICY", "30 per minute"));
    group.route({"POST"}, "/presign/{bucket}/{key:path}", "s3_api.presign_object",
                [api](Request& r) {
                    return guarded(r, [&] { return presign_object(*api, r, r.params.at("bucket"), r.params.at("key")); });
                },
                api->setting("RATE_LIMIT_S3_PRESIGN", "45 per minute"));
    // Each rate limit is a setting, with the quoted text as its default.
    group.route({"GET", "HEAD"}, "/", "s3_api.list_buckets",
                [api](Request& r) { return guarded(r, [&] { return list_buckets(*api, r); }); },
                api->setting("RATE_LIMIT_S3_LIST_BUCKETS", "60 per minute"));
    // bucket_handler and object_handler already apply guarded inside, so these routes call them
    // bare.
    group.route({"GET", "HEAD", "PUT", "DELETE", "POST"}, "/{bucket}", "s3_api.bucket_handler",
                [api](Request& r) { return bucket_handler(*api, r, r.params.at("bucket")); },
                api->setting("RATE_LIMIT_S3_BUCKET", "120 per minute"));
    group.route({"GET", "HEAD", "PUT", "DELETE", "POST"}, "/{bucket}/{key:path}", "s3_api.object_handler",
                [api](Request& r) { return object_handler(*api, r, r.params.at("bucket"), r.params.at("key")); },
                api->setting("RATE_LIMIT_S3_OBJECT", "240 per minute"));
    app.register_group(std::move(group));

    // A plain read of a small object is answered on the I/O thread: most of its cost would
    // otherwise be the hand-offs between threads. Anything with a query (listings, versions,
    // presigned URLs) or a larger file goes to a worker.
    app.quick_request = [api](Request& r) {
        // Only GET or HEAD with no query string and a path longer than "/" can be quick.
        if ((r.method != "GET" && r.method != "HEAD") || !r.raw_query.empty() || r.path.size() < 2) return false;
        // The path must look like /bucket/key with a non-empty key. For "/photos/a.jpg" the slash
        // is at 7, the bucket is "photos" and the key is "a.jpg". "/photos" and "/photos/" go to a
        // worker.
        const auto slash = r.path.find('/', 1);
        if (slash == std::string::npos || slash + 1 >= r.path.size()) return false;
        try {
            // prepare_read receives the size limit, and its answer decides whether the I/O thread
            // serves the read.
            return prepare_read(*api, r, r.path.substr(1, slash - 1), r.path.substr(slash + 1), QUICK_OBJECT_BYTES);
        } catch (const storage::StorageError&) {
            return false;  // no such object: the handler answers that, on a worker
        }
    };
}

}  // namespace harlix::s3_api
