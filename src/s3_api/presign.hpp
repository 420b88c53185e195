#pragma once
// Presigned URLs: the generator shared with the console, and the canonical query of a map.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/http/request.hpp"
#include "iam/principal.hpp"
#include "s3_api/api.hpp"

namespace harlix::s3_api {

// Names in ascending order, each name=value in the SigV4 encoding, joined by "&".
std::string _encode_query_params(const std::map<std::string, std::string>& params);

// A URL that lets its holder send `method` to /bucket/key for `expires_in` seconds, signed with
// the principal's secret. Scheme and host come from API_BASE_URL when it is set, else from the
// request (after proxy handling).
std::string _generate_presigned_url(Api& api, const http::Request& request, const iam::Principal& principal,
                                    std::string_view secret_key, std::string_view method, std::string_view bucket,
                                    std::string_view key, std::int64_t expires_in);

}  // namespace harlix::s3_api
