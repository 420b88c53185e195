// Presigned URLs.
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"

namespace harlix::s3_api {

Response presign_object(Api&, Request& request, const std::string&, const std::string&) {
    return not_implemented(request, "Presign");
}

}  // namespace harlix::s3_api
