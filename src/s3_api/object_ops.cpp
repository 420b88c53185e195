// Object writes, reads (GET and HEAD) and deletes.
#include <any>
#include <memory>
#include <optional>
#include <sys/stat.h>

#include "app/logging.hpp"
#include "s3_api/authz.hpp"
#include "s3_api/aws_chunked.hpp"
#include "s3_api/bucket_names.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/object_headers.hpp"
#include "s3_api/operations.hpp"
#include "s3_api/replication_hook.hpp"
#include "s3_api/xml.hpp"
#include "storage/object_store.hpp"
#include "storage/safe_fs.hpp"
#include "util/file_md5.hpp"

namespace harlix::s3_api {
namespace {

// An object that prepare_read opened, and the names it was opened by.
struct PreparedRead {
    // Kept with the opened object so take_prepared_read can refuse an object opened for other
    // names.
    std::string bucket;
    std::string key;
    storage::OpenedObject object;
};
using PreparedSlot = std::shared_ptr<PreparedRead>;

// The object prepared for this request, when it was opened by these names.
std::optional<storage::OpenedObject> take_prepared_read(Request& request, const std::string& bucket,
                                                        const std::string& key) {
    // The pointer form of any_cast gives null when the slot is empty or holds another type, so no
    // exception is raised.
    auto* slot = std::any_cast<PreparedSlot>(&request.context.prepared);
    if (!slot || !*slot || (*slot)->bucket != bucket || (*slot)->key != key) return std::nullopt;
    // The slot is emptied before returning, so a second call for the same request finds nothing.
    PreparedSlot taken = std::move(*slot);
    request.context.prepared.reset();
    return std::move(taken->object);
}

}  // namespace

bool prepare_read(Api& api, Request& request, const std::string& bucket, const std::string& key,
                  std::uint64_t small_limit) {
    auto prepared = std::make_shared<PreparedRead>(
        PreparedRead{bucket, key, api._storage().open_object_for_read(bucket, key)});
    // Decided from the size of the file actually opened, the same file get_object will later
    // serve.
    const bool small = static_cast<std::uint64_t>(prepared->object.status.st_size) <= small_limit;
    // Left in the request context for get_object to take over; a read that never reaches
    // get_object leaves it there.
    request.context.prepared = std::move(prepared);
    return small;
}

Response put_object(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    // Authorization comes first; a denial is returned as a response, not thrown.
    Access access = _object_principal(api, request, "write", bucket, key);
    if (!access.allowed()) return std::move(*access.denied);

    ObjectBody body(request);
    std::optional<storage::Metadata> metadata = _extract_request_metadata(request);
    // The content type is checked before anything is written, so a refused type leaves no object
    // behind.
    if (auto refusal = _validate_content_type(key, request.headers.get("Content-Type")))
        throw S3Error("InvalidArgument", *refusal);

    storage::ObjectMeta stored;
    try {
        stored = api._storage().put_object(bucket, key, body.stream(), {.metadata = std::move(metadata)});
    } catch (const storage::StorageError& e) {
        // Storage failures are turned into S3 errors by write_error.
        throw write_error(e);
    }
    log::info("Object uploaded");
    // Writes that arrive from the replication agent are not handed to replication again.
    if (!from_replication_agent(request)) trigger_replication(api, bucket, key, "write");

    Response answer = Response::empty(200);
    answer.headers.set("ETag", quoted_etag(stored.etag));
    return answer;
}

Response get_object(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    Access access = _object_principal(api, request, "read", bucket, key);
    if (!access.allowed()) return std::move(*access.denied);

    // Opened already when the router looked at the request, else now.
    storage::OpenedObject object;
    // A prepared object is used only when it was opened for this bucket and key; otherwise the
    // object is opened here.
    if (auto prepared = take_prepared_read(request, bucket, key)) {
        object = std::move(*prepared);
    } else {
        try {
            object = api._storage().open_object_for_read(bucket, key);
        } catch (const storage::StorageError& e) {
            // Any failure to open is answered as NoSuchKey, carrying the storage message.
            throw S3Error("NoSuchKey", e.what());
        }
    }
    const storage::Metadata& metadata = object.metadata;
    // Encryption is recognised by this metadata entry alone.
    const bool encrypted = metadata.contains("x-amz-server-side-encryption");
    const bool head = request.method == "HEAD";

    // Everything below describes the file opened above, so a concurrent overwrite (a rename)
    // cannot mix the headers of one content with the bytes of another.
    const struct stat& st = object.status;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const ObjectFileStatus file{size, storage::to_system_time(st.st_mtim)};
    // The ETag is the MD5 of the opened file, looked up through the shared cache with the file's
    // stat.
    const std::string etag = util::FileMd5Cache::shared().md5_hex(object.file.get(), st);
    std::optional<ObjectFileStatus> status;
    // An encrypted object gets no status, so no Content-Length or Last-Modified from
    // _apply_object_headers and no date match for If-Range; its Range is still measured against
    // the file size.
    if (!encrypted) status = file;

    RangeAnswer range;
    if (auto requested = request.headers.get("Range")) {
        auto validator = request.headers.get("If-Range");
        // Without If-Range the Range is always evaluated; with a non-matching If-Range it is
        // skipped and the whole object is served.
        if (!validator || if_range_matches(*validator, etag, status ? std::optional(status->modified) : std::nullopt))
            range = evaluate_range(requested, size);
    }
    if (range.kind == RangeAnswer::Kind::unsatisfiable) {
        Response refused = _error_response(request, "InvalidRange", "The requested range is not satisfiable", 416);
        refused.headers.set("Content-Range", "bytes */" + std::to_string(size));
        return refused;
    }

    Response answer;
    const std::string media_type = media_type_for_key(key);
    // HEAD gets the bare media type, GET the value http::content_type_for derives from it.
    answer.headers.set("Content-Type", head ? media_type : http::content_type_for(media_type));
    _apply_object_headers(answer, status, metadata, etag);
    // Serves the whole file unless the range below narrows offset and length.
    http::FileBody body{std::move(object.file), 0, size};
    if (range.kind == RangeAnswer::Kind::partial) {
        answer.status = 206;
        answer.headers.set("Content-Range", content_range(range, size));
        // Replaces the full size that _apply_object_headers set for an unencrypted object.
        answer.headers.set("Content-Length", std::to_string(range.length));
        body.offset = range.offset;
        body.length = range.length;
    }
    // HEAD keeps the file body too: the server takes Content-Length from it and sends no bytes.
    answer.body = std::move(body);
    log::info(head ? "Object head" : "Object read");
    return answer;
}

Response delete_object(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    Access access = _object_principal(api, request, "delete", bucket, key);
    if (!access.allowed()) return std::move(*access.denied);

    // The names are checked before storage is asked to delete anything.
    check_object_names(bucket, key);
    api._storage().delete_object(bucket, key);
    log::info("Object deleted");
    if (!from_replication_agent(request)) trigger_replication(api, bucket, key, "delete");
    return Response::empty(204);
}

}  // namespace harlix::s3_api
