#pragma once
// Every S3 operation the router dispatches to, one function each, grouped by the file that
// implements it. The router (router.cpp) decides which one serves a request, including the
// method check of each sub-resource, so an operation is only called for a method it serves.
// An operation answers with a Response, or throws S3Error for a refusal; other exceptions end in
// the generic 500 page.
#include <cstdint>
#include <optional>
#include <string>

#include "app/http/request.hpp"
#include "app/http/response.hpp"
#include "s3_api/api.hpp"

namespace harlix::storage {
struct OpenedObject;
}

namespace harlix::s3_api {

using http::Request;
using http::Response;

// ---- bucket_ops.cpp
Response list_buckets(Api& api, Request& request);                                  // GET, HEAD /
Response create_bucket(Api& api, Request& request, const std::string& bucket);      // PUT /{bucket}
Response delete_bucket(Api& api, Request& request, const std::string& bucket);      // DELETE /{bucket}
Response delete_objects(Api& api, Request& request, const std::string& bucket);     // POST /{bucket}?delete
Response bucket_policy_handler(Api& api, Request& request, const std::string& bucket);  // /bucket-policy/{bucket}

// ---- list.cpp
Response list_objects(Api& api, Request& request, const std::string& bucket);       // GET, HEAD /{bucket}

// ---- object_ops.cpp
Response put_object(Api& api, Request& request, const std::string& bucket, const std::string& key);
Response get_object(Api& api, Request& request, const std::string& bucket, const std::string& key);  // GET, HEAD
Response delete_object(Api& api, Request& request, const std::string& bucket, const std::string& key);
// The router's look at a plain read before it picks the thread that answers: opens the object
// for get_object to take over and tells whether it holds at most `small_limit` bytes.
// StorageError when there is no such object.
bool prepare_read(Api& api, Request& request, const std::string& bucket, const std::string& key,
                  std::uint64_t small_limit);

// ---- copy.cpp: PUT with a non-empty x-amz-copy-source
Response _copy_object(Api& api, Request& request, const std::string& bucket, const std::string& key);
struct CopySource {
    std::string bucket;
    std::string key;
};
// The source named by x-amz-copy-source ("bucket/key", percent-encoded, a leading slash allowed).
CopySource _copy_source(const Request& request);
// Reading the source and writing `bucket`/`key`: the refusal, or nothing when both are allowed.
std::optional<Response> _authorize_copy(Api& api, Request& request, const CopySource& source,
                                        const std::string& bucket, const std::string& key);
// The source opened for the copy; NoSuchKey when it is missing.
storage::OpenedObject _open_copy_source(Api& api, const CopySource& source);

// ---- multipart.cpp
Response _initiate_multipart_upload(Api& api, Request& request, const std::string& bucket, const std::string& key);
Response _upload_part(Api& api, Request& request, const std::string& bucket, const std::string& key);
// An upload part with x-amz-copy-source: the part is copied from an object, whole or a byte range.
Response _upload_part_copy(Api& api, Request& request, const std::string& bucket, const std::string& key);
Response _complete_multipart_upload(Api& api, Request& request, const std::string& bucket, const std::string& key);
Response _abort_multipart_upload(Api& api, Request& request, const std::string& bucket, const std::string& key);
Response _list_parts(Api& api, Request& request, const std::string& bucket, const std::string& key);

// ---- tagging.cpp (called for GET, PUT, DELETE only)
Response _bucket_tagging_handler(Api& api, Request& request, const std::string& bucket);
Response _object_tagging_handler(Api& api, Request& request, const std::string& bucket, const std::string& key);

// ---- cors.cpp (GET, PUT, DELETE)
Response _bucket_cors_handler(Api& api, Request& request, const std::string& bucket);

// ---- encryption.cpp (GET, PUT)
Response _bucket_encryption_handler(Api& api, Request& request, const std::string& bucket);

// ---- lifecycle.cpp (GET, PUT, DELETE)
Response _bucket_lifecycle_handler(Api& api, Request& request, const std::string& bucket);

// ---- misc.cpp
Response _bucket_versioning_handler(Api& api, Request& request, const std::string& bucket);     // GET, PUT
Response _bucket_location_handler(Api& api, Request& request, const std::string& bucket);       // GET
Response _bucket_acl_handler(Api& api, Request& request, const std::string& bucket);            // GET, PUT
// An object's ACL (GET, PUT): the owner's full control, as for buckets; a canned ACL is accepted.
Response _object_acl_handler(Api& api, Request& request, const std::string& bucket, const std::string& key);
Response _bucket_list_versions_handler(Api& api, Request& request, const std::string& bucket);  // GET
Response _bucket_quota_handler(Api& api, Request& request, const std::string& bucket);          // GET, PUT, DELETE

// ---- presign.cpp: POST /presign/{bucket}/{key}
Response presign_object(Api& api, Request& request, const std::string& bucket, const std::string& key);

}  // namespace harlix::s3_api
