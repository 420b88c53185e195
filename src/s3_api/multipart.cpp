// Multipart uploads: initiate, upload part, complete, abort, list parts. The upload's state
// belongs to the storage engine; these operations check access, validate the request, map the
// storage failures and write the documents.
#include <chrono>
#include <system_error>

#include "s3_api/authz.hpp"
#include "s3_api/aws_chunked.hpp"
#include "s3_api/config_documents.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/multipart_documents.hpp"
#include "s3_api/object_headers.hpp"
#include "s3_api/operations.hpp"
#include "s3_api/replication_hook.hpp"
#include "s3_api/xml.hpp"
#include "storage/object_store.hpp"
#include "util/stream.hpp"
#include "util/time.hpp"

namespace harlix::s3_api {
namespace {

// Storage failures are told apart by their message: one containing this text is answered
// NoSuchUpload, and any other gets the caller's fallback code.
constexpr std::string_view UPLOAD_NOT_FOUND = "Multipart upload not found";

bool names_missing_upload(const storage::StorageError& e) {
    return std::string_view(e.what()).find(UPLOAD_NOT_FOUND) != std::string_view::npos;
}

// The upload and the part number that an upload part names, refused when either is missing.
struct PartTarget {
    std::string upload_id;
    std::int64_t number;
};

// Both parameters must be present and non-empty, and partNumber must parse as a decimal integer.
// Its range is not checked here, so values such as 0 or 10001 are passed on to storage as they
// are.
PartTarget required_part(const Request& request) {
    auto upload_id = request.query_value("uploadId");
    auto part_text = request.query_value("partNumber");
    if (!upload_id || upload_id->empty() || !part_text || part_text->empty())
        throw S3Error("InvalidArgument", "uploadId and partNumber are required");
    auto part_number = parse_decimal_integer(*part_text);
    if (!part_number) throw S3Error("InvalidArgument", "partNumber must be an integer");
    return {*upload_id, *part_number};
}

// Stores the part's bytes and returns their ETag, with the storage's failures as S3 errors.
std::string store_part(Api& api, const std::string& bucket, const PartTarget& part, util::InputStream& data) {
    try {
        // A missing upload answers NoSuchUpload; every other storage failure answers
        // InvalidArgument.
        return api._storage().upload_multipart_part(bucket, part.upload_id, part.number, data);
    } catch (const storage::StorageError& e) {
        throw S3Error(names_missing_upload(e) ? "NoSuchUpload" : "InvalidArgument", e.what());
    }
}

// The uploadId parameter, refused when missing or empty.
std::string required_upload_id(const Request& request) {
    auto upload_id = request.query_value("uploadId");
    if (!upload_id || upload_id->empty()) throw S3Error("InvalidArgument", "uploadId is required");
    return *upload_id;
}

// Removes every leading and trailing double quote, not just one pair. ""abc" becomes abc, and a
// text made only of quotes becomes empty.
std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

}  // namespace

// Keeps Part elements in document order, with no sorting or removal of duplicates. A Part lacking
// PartNumber or ETag is skipped silently. A blank PartNumber becomes 0, and non-integer text is
// MalformedXML.
std::vector<storage::CompletedPart> _parse_complete_document(std::string_view body) {
    auto parsed = parse_config_document(body);
    if (!parsed) throw S3Error("MalformedXML", "Unable to parse XML document");
    auto root = parsed.root();
    if (local_name(root) != "CompleteMultipartUpload")
        throw S3Error("MalformedXML", "Root element must be CompleteMultipartUpload");
    std::vector<storage::CompletedPart> parts;
    for (const auto& part : find_children(root, "Part")) {
        auto number_node = find_child(part, "PartNumber");
        auto etag_node = find_child(part, "ETag");
        if (!number_node || !etag_node) continue;
        std::string number_text = node_text(number_node);
        auto number = is_blank(number_text) ? std::optional<std::int64_t>(0) : parse_decimal_integer(number_text);
        if (!number) throw S3Error("MalformedXML", "PartNumber must be an integer");
        parts.push_back({number, std::string(strip_quotes(node_text(etag_node)))});
    }
    return parts;
}

XmlElement _render_initiate_result(std::string_view bucket, std::string_view key, std::string_view upload_id) {
    XmlElement root("InitiateMultipartUploadResult");
    root.add("Bucket", std::string(bucket));
    root.add("Key", std::string(key));
    root.add("UploadId", std::string(upload_id));
    return root;
}

XmlElement _render_complete_result(std::string_view location, std::string_view bucket, std::string_view key,
                                   std::string_view etag) {
    XmlElement root("CompleteMultipartUploadResult");
    root.add("Location", std::string(location));
    root.add("Bucket", std::string(bucket));
    root.add("Key", std::string(key));
    root.add("ETag", quoted_etag(etag));
    return root;
}

// Always renders one page: PartNumberMarker 0, MaxParts 1000 and IsTruncated false, whatever the
// number of parts. NextPartNumberMarker is the number of the last part in storage's order, or 0
// when there are none. Initiator and Owner both name the caller.
XmlElement _render_list_parts(std::string_view bucket, std::string_view key, std::string_view upload_id,
                              std::string_view access_key, std::string_view display_name,
                              const std::vector<storage::MultipartPart>& parts) {
    XmlElement root("ListPartsResult");
    root.add("Bucket", std::string(bucket));
    root.add("Key", std::string(key));
    root.add("UploadId", std::string(upload_id));
    for (const char* name : {"Initiator", "Owner"}) {
        auto& who = root.add(name);
        who.add("ID", std::string(access_key));
        who.add("DisplayName", std::string(display_name));
    }
    root.add("StorageClass", "STANDARD");
    root.add("PartNumberMarker", "0");
    root.add("NextPartNumberMarker", std::to_string(parts.empty() ? 0 : parts.back().part_number));
    root.add("MaxParts", "1000");
    root.add("IsTruncated", "false");
    for (const auto& part : parts) {
        auto& element = root.add("Part");
        element.add("PartNumber", std::to_string(part.part_number));
        element.add("LastModified", util::iso_offset(part.last_modified));
        element.add("ETag", quoted_etag(part.etag));
        element.add("Size", std::to_string(part.size));
    }
    return root;
}

std::string object_location(const http::Request& request, std::string_view bucket, std::string_view key) {
    return request.scheme + "://" + request.host + "/" + std::string(bucket) + "/" + std::string(key);
}

// Metadata taken from the request is handed to storage with the upload. Any storage failure here
// is answered NoSuchBucket.
Response _initiate_multipart_upload(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    Access access = _object_principal(api, request, "write", bucket, key);
    if (!access.allowed()) return std::move(*access.denied);
    std::optional<storage::Metadata> metadata = _extract_request_metadata(request);
    std::string upload_id;
    try {
        upload_id = api._storage().initiate_multipart_upload(bucket, key, std::move(metadata));
    } catch (const storage::StorageError& e) {
        throw S3Error("NoSuchBucket", e.what());
    }
    return _xml_response(_render_initiate_result(bucket, key, upload_id));
}

Response _upload_part(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    // Access is checked on the key of the path, which is not compared with the upload's own key.
    Access access = _object_principal(api, request, "write", bucket, key);
    if (!access.allowed()) return std::move(*access.denied);
    const PartTarget part = required_part(request);
    ObjectBody body(request);
    // The part's quoted ETag is returned only as a header, with an empty body.
    Response answer = Response::empty(200);
    answer.headers.set("ETag", quoted_etag(store_part(api, bucket, part, body.stream())));
    return answer;
}

// The copy source is parsed and authorized first, then the part target is validated, and only then
// is the source opened. A missing uploadId is therefore reported before the source is read.
Response _upload_part_copy(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    const CopySource source = _copy_source(request);
    if (auto refused = _authorize_copy(api, request, source, bucket, key)) return std::move(*refused);
    const PartTarget part = required_part(request);
    storage::OpenedObject opened = _open_copy_source(api, source);

    // "bytes=FIRST-LAST", both given, within the source; else the whole source.
    const auto size = static_cast<std::uint64_t>(opened.status.st_size);
    std::uint64_t offset = 0;
    std::uint64_t length = size;
    // Worked range for a 100-byte source: bytes=10-19 gives offset 10 and length 10. bytes=0-100
    // ends past the last byte and is refused, as is bytes=5- because its empty end does not parse.
    // Without the header the whole source is copied, even when it is empty.
    if (auto range = request.headers.get("x-amz-copy-source-range")) {
        const std::string_view text = *range;
        const auto dash = text.find('-');
        std::optional<std::int64_t> first, last;
        if (text.starts_with("bytes=") && dash != std::string_view::npos) {
            first = parse_decimal_integer(text.substr(6, dash - 6));
            last = parse_decimal_integer(text.substr(dash + 1));
        }
        if (!first || !last || *first < 0 || *last < *first || static_cast<std::uint64_t>(*last) >= size)
            throw S3Error("InvalidArgument",
                          "Range specified is not valid for source object of size: " + std::to_string(size));
        offset = static_cast<std::uint64_t>(*first);
        length = static_cast<std::uint64_t>(*last - *first + 1);
    }
    // The stream takes over the opened file and yields only the chosen range to store_part.
    util::FileRangeInputStream content(std::move(opened.file), offset, length);
    const std::string etag = store_part(api, bucket, part, content);

    XmlElement result("CopyPartResult");
    // LastModified is the time of this answer, not a time stored with the part.
    result.add("LastModified", util::iso_offset(std::chrono::system_clock::now()));
    result.add("ETag", quoted_etag(etag));
    return _xml_response(result);
}

// Needs write on the path's key and an uploadId. It parses the parts list from the buffered body
// before calling storage, so a malformed document is refused without touching the upload.
Response _complete_multipart_upload(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    Access access = _object_principal(api, request, "write", bucket, key);
    if (!access.allowed()) return std::move(*access.denied);
    std::string upload_id = required_upload_id(request);
    auto parts = _parse_complete_document(request.buffered_body());

    storage::ObjectMeta stored;
    try {
        // Quota failures answer QuotaExceeded. Other storage failures answer NoSuchUpload when the
        // message names a missing upload, and InvalidPart otherwise.
        stored = api._storage().complete_multipart_upload(bucket, upload_id, parts);
    } catch (const storage::QuotaExceededError& e) {
        throw S3Error("QuotaExceeded", e.what());
    } catch (const storage::StorageError& e) {
        throw S3Error(names_missing_upload(e) ? "NoSuchUpload" : "InvalidPart", e.what());
    }
    // Writes that arrive from the replication agent are not replicated again. Other writes trigger
    // replication of the key only after the upload has completed.
    if (!from_replication_agent(request)) trigger_replication(api, bucket, key, "write");
    // The ETag is the one storage gave the completed object, while Location, Bucket and Key come
    // from the request path.
    return _xml_response(_render_complete_result(object_location(request, bucket, key), bucket, key, stored.etag));
}

// Once access passes and uploadId is non-empty, the answer is always 204, because storage and
// system errors from the abort are both swallowed.
Response _abort_multipart_upload(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    Access access = _object_principal(api, request, "delete", bucket, key);
    if (!access.allowed()) return std::move(*access.denied);
    std::string upload_id = required_upload_id(request);
    try {
        api._storage().abort_multipart_upload(bucket, upload_id);
    } catch (const storage::StorageError&) {
        // Aborting is answered alike whether or not the upload existed.
    } catch (const std::system_error&) {
    }
    return Response::empty(204);
}

// Uses require_authorized with the read action, unlike the other multipart operations here. Any
// storage failure while listing the parts is answered NoSuchUpload.
Response _list_parts(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    Access access = require_authorized(api, request, "read", bucket, key);
    if (!access.allowed()) return std::move(*access.denied);
    std::string upload_id = required_upload_id(request);
    std::vector<storage::MultipartPart> parts;
    try {
        parts = api._storage().list_multipart_parts(bucket, upload_id);
    } catch (const storage::StorageError& e) {
        throw S3Error("NoSuchUpload", e.what());
    }
    const iam::Principal& principal = *access.principal;
    return _xml_response(
        _render_list_parts(bucket, key, upload_id, principal.access_key, principal.display_name, parts));
}

}  // namespace harlix::s3_api
