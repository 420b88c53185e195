#pragma once
// What every S3 operation reaches: the process's configuration and services, and the clock that
// signature windows and presigned URLs are measured against.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace harlix::storage {
class ObjectStore;
}
namespace harlix::iam {
class IamService;
}
namespace harlix::bucket_policies {
class BucketPolicyStore;
}

namespace harlix::s3_api {

using Clock = std::function<util::SystemTime()>;

class Api {
public:
    // `clock` defaults to the system clock; tests pass their own.
    explicit Api(app::Application& app, Clock clock = {});

    const util::Json& config() const { return app_.config; }
    // A text setting; a missing or null entry gives `fallback`.
    std::string setting(std::string_view key, std::string_view fallback = {}) const;
    util::SystemTime now() const;

    app::Services& services() const { return app_.services; }
    storage::ObjectStore& _storage() const;
    iam::IamService& _iam() const;
    // The bucket-policy store, reloaded first so every use sees the file's latest state.
    bucket_policies::BucketPolicyStore& _bucket_policies() const;

    // Where request bodies too large to keep in memory are spooled.
    std::filesystem::path spool_dir() const;

private:
    app::Application& app_;
    Clock clock_;
};

}  // namespace harlix::s3_api
