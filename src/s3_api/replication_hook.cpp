#include "s3_api/replication_hook.hpp"

namespace harlix::s3_api {

bool from_replication_agent(const http::Request& request) {
    return request.headers.get_or("User-Agent").find("S3ReplicationAgent") != std::string::npos;
}

void trigger_replication(Api&, std::string_view, std::string_view, std::string_view) {
    // No replication manager yet: no bucket has a replication rule, so there is nothing to queue.
}

}  // namespace harlix::s3_api
