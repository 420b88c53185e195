// Server-side object copy (PUT with x-amz-copy-source).
#include "app/logging.hpp"
#include "iam/errors.hpp"
#include "s3_api/authz.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/object_headers.hpp"
#include "s3_api/operations.hpp"
#include "s3_api/replication_hook.hpp"
#include "s3_api/xml.hpp"
#include "storage/object_store.hpp"
#include "util/encoding.hpp"
#include "util/time.hpp"

namespace harlix::s3_api {

// The header is percent-decoded, or taken raw when decoding fails; one leading slash is dropped
// and the text is split at the first remaining slash. Example: "/src/a%2Fb" becomes "src/a/b", so
// bucket "src" and key "a/b". "bucket", "/key" and "bucket/" are refused.
CopySource _copy_source(const Request& request) {
    std::string source_header = request.headers.get_or("x-amz-copy-source");
    std::string source = util::percent_decode(source_header).value_or(source_header);
    if (source.starts_with('/')) source.erase(0, 1);
    auto slash = source.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == source.size())
        throw S3Error("InvalidArgument", "Invalid x-amz-copy-source format");
    return {source.substr(0, slash), source.substr(slash + 1)};
}

// The caller needs read on the source and write on the destination; an IamError from either
// becomes an access-denied response. Nothing returned means the copy may go ahead.
std::optional<Response> _authorize_copy(Api& api, Request& request, const CopySource& source,
                                        const std::string& bucket, const std::string& key) {
    Access access = _require_principal(api, request);
    if (!access.allowed()) return std::move(*access.denied);
    try {
        _authorize_action(api, access.principal_ptr(), source.bucket, "read", source.key);
        _authorize_action(api, access.principal_ptr(), bucket, "write", key);
    } catch (const iam::IamError& e) {
        return access_denied(request, e.what());
    }
    return std::nullopt;
}

// Every storage refusal, a bad name included, is reported as NoSuchKey.
storage::OpenedObject _open_copy_source(Api& api, const CopySource& source) {
    try {
        return api._storage().open_object_for_read(source.bucket, source.key);
    } catch (const storage::StorageError&) {
        throw S3Error("NoSuchKey", "Source object not found");
    }
}

Response _copy_object(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    // The source is checked before the caller's credentials.
    const CopySource source = _copy_source(request);
    if (auto refused = _authorize_copy(api, request, source, bucket, key)) return std::move(*refused);

    auto& store = api._storage();
    storage::OpenedObject opened = _open_copy_source(api, source);

    std::optional<storage::Metadata> metadata;
    // The directive is compared upper-cased and defaults to COPY; any value but REPLACE keeps the
    // source's metadata. The Content-Type is checked only on REPLACE, and empty source metadata
    // leaves the metadata unset.
    if (util::ascii_upper(request.headers.get_or("x-amz-metadata-directive", "COPY")) == "REPLACE") {
        metadata = _extract_request_metadata(request);
        if (auto refusal = _validate_content_type(key, request.headers.get("Content-Type")))
            throw S3Error("InvalidArgument", *refusal);
    } else if (!opened.metadata.empty()) {
        metadata = std::move(opened.metadata);
    }

    // The source stays open while the copy is written beside the destination and renamed over
    // it, so copying an object onto itself reads the old content throughout.
    util::FileInputStream content(std::move(opened.file));
    storage::ObjectMeta stored;
    try {
        stored = store.put_object(bucket, key, content, {.metadata = std::move(metadata)});
    } catch (const storage::StorageError& e) {
        throw write_error(e);
    }
    log::info("Object copied");
    // A write that comes from the replication agent starts no replication of its own.
    if (!from_replication_agent(request)) trigger_replication(api, bucket, key, "write");

    XmlElement result("CopyObjectResult");
    result.add("LastModified", util::iso_offset(stored.last_modified));
    // The ETag and LastModified come from the newly stored object, not from the source.
    result.add("ETag", quoted_etag(stored.etag));
    return _xml_response(result);
}

}  // namespace harlix::s3_api
