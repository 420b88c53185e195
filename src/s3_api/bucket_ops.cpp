// Operations on buckets as a whole: ListBuckets, create, delete, multi-object delete, bucket policy.
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"

namespace harlix::s3_api {

Response list_buckets(Api&, Request& request) {
    return not_implemented(request, "ListBuckets");
}

Response create_bucket(Api&, Request& request, const std::string&) {
    return not_implemented(request, "CreateBucket");
}

Response delete_bucket(Api&, Request& request, const std::string&) {
    return not_implemented(request, "DeleteBucket");
}

Response delete_objects(Api&, Request& request, const std::string&) {
    return not_implemented(request, "DeleteObjects");
}

Response bucket_policy_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "Bucket policy");
}

}  // namespace harlix::s3_api
