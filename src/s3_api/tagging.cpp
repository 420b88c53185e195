// Bucket and object tag sets.
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"

namespace harlix::s3_api {

Response _bucket_tagging_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "Bucket tagging");
}

Response _object_tagging_handler(Api&, Request& request, const std::string&, const std::string&) {
    return not_implemented(request, "Object tagging");
}

}  // namespace harlix::s3_api
