#pragma once
// JSON request bodies and answers of the API's own endpoints (bucket policy, presign, quota).
#include <optional>

#include "app/http/request.hpp"
#include "app/http/response.hpp"
#include "util/json.hpp"

namespace harlix::s3_api {

// True for application/json and any media type ending in "+json" (parameters ignored).
bool is_json_media_type(std::string_view content_type);

// The request's JSON body. Nothing when the Content-Type is not a JSON media type, the body is
// empty, it does not parse, or its arrays and objects nest more than 100 deep.
std::optional<util::Json> read_json_body(http::Request& request);

// A JSON answer with the members of every object sorted by name.
http::Response _json_response(const util::Json& value, int status = 200);

}  // namespace harlix::s3_api
