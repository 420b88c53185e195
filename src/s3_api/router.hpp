#pragma once
// The s3_api route group: the route table with its rate limits and the dispatch of bucket and
// object requests to the operations of operations.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "s3_api/api.hpp"

namespace harlix::s3_api {

// Registers the s3_api group on `app` (served at the root, exempt from CSRF). `clock` is for
// tests; it defaults to the system clock.
void register_routes(app::Application& app, Clock clock = {});

// The dispatchers of /{bucket} and /{bucket}/{key}.
http::Response bucket_handler(Api& api, http::Request& request, const std::string& bucket);
http::Response object_handler(Api& api, http::Request& request, const std::string& bucket, const std::string& key);

// The sub-resource dispatch of bucket_handler: an answer, or nothing when the query names none.
std::optional<http::Response> _maybe_handle_bucket_subresource(Api& api, http::Request& request,
                                                               const std::string& bucket);

// Which operation a request reaches, decided before any credential is looked at: the name of
// the operation's function in operations.hpp, or a refusal.
struct Dispatch {
    std::string_view operation;         // e.g. "list_objects"; empty when refused
    std::vector<std::string> allow;     // refused with MethodNotAllowed and this Allow list
    bool several_subresources = false;  // refused with InvalidRequest
};
Dispatch dispatch_bucket(const http::Request& request);
Dispatch dispatch_object(const http::Request& request);

}  // namespace harlix::s3_api
