#pragma once
// A bucket-policy document reduced to what evaluation needs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bucket_policies/key_pattern.hpp"
#include "util/json.hpp"

namespace harlix::bucket_policies {

inline constexpr std::string_view RESOURCE_PREFIX = "arn:aws:s3:::";

struct PolicyResource {
    std::string bucket;                     // lowercased; "*" for every bucket
    std::optional<KeyPattern> key_pattern;  // absent: the bucket itself
};

struct BucketPolicyStatement {
    std::optional<util::Json> sid;
    std::string effect;                   // lowercase; "deny" denies, anything else allows
    bool everyone = false;                // true: principals is empty and unused
    std::vector<std::string> principals;  // access keys, first-seen order
    std::vector<std::string> actions;     // exactly {"*"}, or normalised names
    std::vector<PolicyResource> resources;

    bool applies_to(std::optional<std::string_view> access_key) const;
    bool covers_action(std::string_view normalised_action) const;
    bool covers_resource(std::string_view bucket, std::string_view object_key) const;
};

// One action spelling: trimmed, lowercased, "*" kept, s3: aliases replaced by their canonical
// name, anything else kept unchecked.
std::string normalize_policy_action(std::string_view spelling);

// The statements of a policy document, in order, without those that have no usable resource.
// Throws BucketPolicyError for a document of the wrong shape (not an object, a statement that
// is not an object, a non-string Effect, an Action that is not a string or list of strings).
std::vector<BucketPolicyStatement> normalize_policy(const util::Json& document);

}  // namespace harlix::bucket_policies
