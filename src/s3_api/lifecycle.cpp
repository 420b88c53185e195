// Bucket lifecycle configuration documents.
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"

namespace harlix::s3_api {

Response _bucket_lifecycle_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "Bucket lifecycle");
}

}  // namespace harlix::s3_api
