/*
 * Maps S3 error codes to HTTP statuses, renders the XML Error document that carries them, and
 * turns lower-level failures into S3 refusals. S3Error takes its status from the code table unless
 * one is given. _error_response and its 405 and 501 wrappers build answers from a request plus
 * code, message and status. write_error classifies a storage refusal first by its dynamic type,
 * then by its message.
 */
#include "s3_api/errors.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "s3_api/xml.hpp"
#include "storage/errors.hpp"
#include "util/encoding.hpp"
#include "util/hash.hpp"

namespace harlix::s3_api {
namespace {

struct CodeStatus {
    std::string_view code;
    int status;
};

// Searched linearly by status_for_code. A code absent here gets 400, so a new code with any other
// status must be listed here.
constexpr CodeStatus CODE_STATUS[] = {
    {"AccessDenied", 403},
    {"MethodNotAllowed", 405},
    {"InvalidRequest", 400},
    {"MalformedXML", 400},
    {"MalformedRequest", 400},
    {"MalformedPolicy", 400},
    {"InvalidArgument", 400},
    {"InvalidBucketName", 400},
    {"InvalidTag", 400},
    {"InvalidPart", 400},
    {"NoSuchBucket", 404},
    {"NoSuchKey", 404},
    {"NoSuchUpload", 404},
    {"NoSuchTagSet", 404},
    {"NoSuchCORSConfiguration", 404},
    {"ServerSideEncryptionConfigurationNotFoundError", 404},
    {"NoSuchLifecycleConfiguration", 404},
    {"NoSuchQuotaConfiguration", 404},
    {"NoSuchBucketPolicy", 404},
    {"BucketAlreadyExists", 409},
    {"BucketNotEmpty", 409},
    {"QuotaExceeded", 403},
    {"InternalError", 500},
    {"InsufficientStorage", 507},
    {"NotImplemented", 501},
};

}  // namespace

int status_for_code(std::string_view code) {
    for (const auto& entry : CODE_STATUS)
        if (entry.code == code) return entry.status;
    return 400;
}

// no_space_on_device is matched by error-condition equivalence, so it holds across categories.
// EDQUOT is compared by raw value, so it matches only in the generic and system categories.
bool is_out_of_space(const std::error_code& code) {
    return code == std::errc::no_space_on_device ||
           ((code.category() == std::generic_category() || code.category() == std::system_category()) &&
            code.value() == EDQUOT);
}

S3Error::S3Error(std::string code, const std::string& message)
    : std::runtime_error(message), code_(std::move(code)), status_(status_for_code(code_)) {}

S3Error::S3Error(std::string code, const std::string& message, int status)
    : std::runtime_error(message), code_(std::move(code)), status_(status) {}

http::Response _error_response(const http::Request& request, std::string_view code, std::string_view message,
                               int status) {
    XmlElement error("Error");
    error.add("Code", std::string(code));
    error.add("Message", std::string(message));
    error.add("Resource", request.path);
    error.add("RequestId", util::quick_uuid4_hex());
    return _xml_response(error, status);
}

http::Response _error_response(const http::Request& request, const S3Error& error) {
    return _error_response(request, error.code(), error.what(), error.status());
}

std::string allow_header(const std::vector<std::string>& methods) {
    // The set upper-cases, drops duplicates and sorts: {"put", "GET", "get"} gives "GET, PUT".
    std::set<std::string> sorted;
    for (const auto& m : methods) sorted.insert(util::ascii_upper(m));
    std::string out;
    for (const auto& m : sorted) {
        if (!out.empty()) out += ", ";
        out += m;
    }
    return out;
}

http::Response _method_not_allowed(const http::Request& request, const std::vector<std::string>& methods) {
    auto response = _error_response(request, "MethodNotAllowed", METHOD_NOT_ALLOWED_MESSAGE, 405);
    response.headers.set("Allow", allow_header(methods));
    return response;
}

http::Response not_implemented(const http::Request& request, std::string_view operation) {
    return _error_response(request, "NotImplemented",
                           std::string(operation) + " is not implemented by this server yet", 501);
}

bool names_bucket(std::string_view storage_message) { return storage_message.find("Bucket") != std::string_view::npos; }

S3Error write_error(const storage::StorageError& error) {
    // The type check runs first, so a quota refusal whose message mentions "Bucket" stays
    // QuotaExceeded instead of becoming NoSuchBucket.
    if (dynamic_cast<const storage::QuotaExceededError*>(&error)) return S3Error("QuotaExceeded", error.what());
    if (names_bucket(error.what())) return S3Error("NoSuchBucket", error.what());
    return S3Error("InvalidArgument", error.what());
}

}  // namespace harlix::s3_api
