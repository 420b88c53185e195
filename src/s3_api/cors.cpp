// Bucket CORS configuration documents.
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"

namespace harlix::s3_api {

Response _bucket_cors_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "Bucket CORS");
}

}  // namespace harlix::s3_api
