#pragma once
// S3 error documents and the refusals that operations raise. An operation either returns its
// answer or throws S3Error; the router turns an S3Error into the error document. Any other
// failure ends in the application's generic 500 page.
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/http/request.hpp"
#include "app/http/response.hpp"

namespace harlix::storage {
class StorageError;
}

namespace harlix::s3_api {

// The fixed message of MethodNotAllowed.
inline constexpr std::string_view METHOD_NOT_ALLOWED_MESSAGE = "The specified method is not allowed for this resource";

// The message of InsufficientStorage (507), answered when the storage volume is full.
inline constexpr std::string_view INSUFFICIENT_STORAGE_MESSAGE =
    "Not enough free space on the storage volume to complete the request";

// A file-system failure that means the volume (or the user's disk quota) is full.
bool is_out_of_space(const std::error_code& code);

// The HTTP status that belongs to an S3 error code (400 for a code the API does not use).
int status_for_code(std::string_view code);

class S3Error : public std::runtime_error {
public:
    // The status comes from the code table.
    S3Error(std::string code, const std::string& message);
    S3Error(std::string code, const std::string& message, int status);

    const std::string& code() const { return code_; }
    int status() const { return status_; }

private:
    std::string code_;
    int status_;
};

// <Error><Code/><Message/><Resource/><RequestId/></Error> with the given status. Resource is the
// decoded request path; RequestId is drawn fresh for this document.
http::Response _error_response(const http::Request& request, std::string_view code, std::string_view message,
                               int status);
http::Response _error_response(const http::Request& request, const S3Error& error);

// MethodNotAllowed (405) with Allow: the methods upper-cased, de-duplicated, sorted, ", "-joined.
http::Response _method_not_allowed(const http::Request& request, const std::vector<std::string>& methods);

// The Allow header value of _method_not_allowed.
std::string allow_header(const std::vector<std::string>& methods);

// 501 NotImplemented for an operation that this server does not serve yet.
http::Response not_implemented(const http::Request& request, std::string_view operation);

// Storage messages that name "Bucket" mean the bucket is missing or its name breaks the rules.
bool names_bucket(std::string_view storage_message);

// The refusal for a failed object write (write, copy, part upload): a quota refusal is
// QuotaExceeded (403), a message naming the bucket NoSuchBucket (404), any other storage
// refusal InvalidArgument (400); each carries the storage message.
S3Error write_error(const storage::StorageError& error);

}  // namespace harlix::s3_api
