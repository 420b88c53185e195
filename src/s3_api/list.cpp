// Object listings of a bucket (ListObjects versions 1 and 2, HEAD bucket).
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"

namespace harlix::s3_api {

Response list_objects(Api&, Request& request, const std::string&) {
    return not_implemented(request, "ListObjects");
}

}  // namespace harlix::s3_api
