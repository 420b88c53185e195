// Operations on buckets as a whole: ListBuckets, create, delete, multi-object delete, bucket policy.
#include "app/logging.hpp"
#include "iam/iam_service.hpp"
#include "s3_api/authz.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/operations.hpp"
#include "s3_api/xml.hpp"
#include "storage/object_store.hpp"
#include "util/time.hpp"

namespace harlix::s3_api {

Response list_buckets(Api& api, Request& request) {
    Access access = require_authorized(api, request, "list", std::nullopt);
    if (!access.allowed()) return std::move(*access.denied);
    const iam::Principal& principal = *access.principal;

    auto buckets = api._storage().list_buckets();
    std::vector<std::string> names;
    names.reserve(buckets.size());
    for (const auto& b : buckets) names.push_back(b.name);
    auto visible = iam::IamService::buckets_for_principal(principal, names);

    XmlElement root("ListAllMyBucketsResult");
    auto& owner = root.add("Owner");
    owner.add("ID", principal.access_key);
    owner.add("DisplayName", principal.display_name);
    auto& list = root.add("Buckets");
    std::size_t next = 0;  // both lists are in storage order
    for (const auto& b : buckets) {
        if (next >= visible.size() || visible[next] != b.name) continue;
        ++next;
        auto& entry = list.add("Bucket");
        entry.add("Name", b.name);
        entry.add("CreationDate", util::iso_offset(b.created_at));
    }
    return _xml_response(root);
}

Response create_bucket(Api&, Request& request, const std::string&) {
    return not_implemented(request, "CreateBucket");
}

Response delete_bucket(Api&, Request& request, const std::string&) {
    return not_implemented(request, "DeleteBucket");
}

Response delete_objects(Api&, Request& request, const std::string&) {
    return not_implemented(request, "DeleteObjects");
}

Response bucket_policy_handler(Api&, Request& request, const std::string&) {
    return not_implemented(request, "Bucket policy");
}

}  // namespace harlix::s3_api
