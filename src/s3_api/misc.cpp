// Bucket versioning, location, ACL, version listing and quota.
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"

namespace harlix::s3_api {

Response _bucket_versioning_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "Bucket versioning");
}

Response _bucket_location_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "Bucket location");
}

Response _bucket_acl_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "Bucket ACL");
}

Response _bucket_list_versions_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "ListObjectVersions");
}

Response _bucket_quota_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "Bucket quota");
}

}  // namespace harlix::s3_api
