// Multipart uploads: initiate, upload part, complete, abort, list parts.
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"

namespace harlix::s3_api {

Response _initiate_multipart_upload(Api&, Request& request, const std::string&, const std::string&) {
    return not_implemented(request, "CreateMultipartUpload");
}

Response _upload_part(Api&, Request& request, const std::string&, const std::string&) {
    return not_implemented(request, "UploadPart");
}

Response _complete_multipart_upload(Api&, Request& request, const std::string&, const std::string&) {
    return not_implemented(request, "CompleteMultipartUpload");
}

Response _abort_multipart_upload(Api&, Request& request, const std::string&, const std::string&) {
    return not_implemented(request, "AbortMultipartUpload");
}

Response _list_parts(Api&, Request& request, const std::string&, const std::string&) {
    return not_implemented(request, "ListParts");
}

}  // namespace harlix::s3_api
