// Server-side object copy (PUT with x-amz-copy-source).
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"

namespace harlix::s3_api {

Response _copy_object(Api&, Request& request, const std::string&, const std::string&) {
    return not_implemented(request, "CopyObject");
}

}  // namespace harlix::s3_api
