#pragma once
// The service registry: one instance of every long-lived service of a server process, built
// once by the application factory. Handlers reach services only through it.
#include <memory>

namespace harlix::storage {
class ObjectStore;
}
namespace harlix::iam {
class IamService;
}
namespace harlix::bucket_policies {
class BucketPolicyStore;
}
namespace harlix::secret_store {
class EphemeralSecretStore;
}

namespace harlix::app {

class RateLimiter;

struct Services {
    std::shared_ptr<storage::ObjectStore> object_storage;
    std::shared_ptr<iam::IamService> iam;
    std::shared_ptr<bucket_policies::BucketPolicyStore> bucket_policies;
    std::shared_ptr<secret_store::EphemeralSecretStore> secret_store;
    std::shared_ptr<RateLimiter> limiter;
};

}  // namespace harlix::app
