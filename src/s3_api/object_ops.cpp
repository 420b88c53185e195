// Object writes, reads and deletes.
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"

namespace harlix::s3_api {

Response put_object(Api&, Request& request, const std::string&, const std::string&) {
    return not_implemented(request, "PutObject");
}

Response get_object(Api&, Request& request, const std::string&, const std::string&) {
    return not_implemented(request, "GetObject");
}

Response delete_object(Api&, Request& request, const std::string&, const std::string&) {
    return not_implemented(request, "DeleteObject");
}

}  // namespace harlix::s3_api
