// Bucket default-encryption configuration documents.
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"

namespace harlix::s3_api {

Response _bucket_encryption_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "Bucket encryption");
}

}  // namespace harlix::s3_api
