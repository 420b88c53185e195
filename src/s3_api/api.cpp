/*
 * Gives S3 operations the application's configuration, its services and a clock. Each service
 * accessor throws std::logic_error instead of handing out a missing service. The bucket-policy
 * accessor also reloads the store before returning it.
 */
#include "s3_api/api.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bucket_policies/bucket_policy_store.hpp"
#include "iam/iam_service.hpp"
#include "storage/object_store.hpp"

namespace harlix::s3_api {

Api::Api(app::Application& app, Clock clock) : app_(app), clock_(std::move(clock)) {
    // An empty clock is replaced here, so now() never calls an empty function.
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::string Api::setting(std::string_view key, std::string_view fallback) const {
    auto it = app_.config.find(std::string(key));
    if (it == app_.config.end() || it->is_null()) return std::string(fallback);
    if (it->is_string()) return it->get<std::string>();
    // Any other value comes back as its JSON text: 30 gives "30", and true gives "true".
    return it->dump();
}

util::SystemTime Api::now() const { return clock_(); }

storage::ObjectStore& Api::_storage() const {
    if (!app_.services.object_storage) throw std::logic_error("object storage is not configured");
    return *app_.services.object_storage;
}

iam::IamService& Api::_iam() const {
    if (!app_.services.iam) throw std::logic_error("IAM service is not configured");
    return *app_.services.iam;
}

bucket_policies::BucketPolicyStore& Api::_bucket_policies() const {
    if (!app_.services.bucket_policies) throw std::logic_error("bucket policy store is not configured");
    app_.services.bucket_policies->maybe_reload();
    return *app_.services.bucket_policies;
}

std::filesystem::path Api::spool_dir() const { return _storage().root() / ".harlix.sys" / "tmp"; }

}  // namespace harlix::s3_api
