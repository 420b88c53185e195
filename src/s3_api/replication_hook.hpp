#pragma once
// Where object writes and deletes hand their events to bucket replication. Replication is not
// built yet, so a bucket never has a rule and the hand-over does nothing; this is the one place
// that will call the replication manager once it exists.
#include <string_view>

#include "app/http/request.hpp"
#include "s3_api/api.hpp"

namespace harlix::s3_api {

// True when the request comes from another server's replication worker, whose writes and
// deletes must not be replicated again.
bool from_replication_agent(const http::Request& request);

// Hands (bucket, key, action) to replication; `action` is "write" or "delete". Does nothing
// until the replication manager exists.
void trigger_replication(Api& api, std::string_view bucket, std::string_view key, std::string_view action);

}  // namespace harlix::s3_api
