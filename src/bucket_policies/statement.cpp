/*
 * Turns policy documents into BucketPolicyStatement values and tests a statement against a
 * request. normalize_policy checks the document's shape, then fills each statement's effect,
 * actions, principals and resources through the helpers, and drops statements that have no usable
 * resource. applies_to, covers_action and covers_resource are the three checks that evaluate
 * combines.
 */
#include "bucket_policies/statement.hpp"

#include <algorithm>

#include "bucket_policies/errors.hpp"
#include "iam/actions.hpp"
#include "util/encoding.hpp"

namespace harlix::bucket_policies {
namespace {

// Non-string resource values are compared by their JSON text, so they are kept only if that text
// starts with the resource prefix.
std::string value_text(const util::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

void add_unique(std::vector<std::string>& list, std::string value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// A missing Action, or only blank spellings, means every action; a "*" anywhere reduces the list
// to just "*". A duplicate found after normalising is kept once.
std::vector<std::string> normalize_actions(const util::Json& statement) {
    std::vector<std::string> spellings;
    auto action = statement.find("Action");
    if (action != statement.end()) {
        if (action->is_string()) {
            spellings.push_back(action->get<std::string>());
        } else if (action->is_array()) {
            for (const auto& entry : *action) {
                if (!entry.is_string()) throw BucketPolicyError("Policy statement Action entries must be strings");
                spellings.push_back(entry.get<std::string>());
            }
        } else {
            throw BucketPolicyError("Policy statement Action must be a string or a list of strings");
        }
    }
    std::vector<std::string> actions;
    for (const auto& spelling : spellings) {
        std::string normalised = normalize_policy_action(spelling);
        if (normalised == "*") return {"*"};
        if (!normalised.empty()) add_unique(actions, std::move(normalised));
    }
    if (actions.empty()) return {"*"};
    return actions;
}

// Walks Principal values of any nesting, so {"AWS": ["k1", "k2"]} gives k1 and k2. Object keys
// such as AWS are ignored, and numbers or booleans count by their JSON text.
void collect_principals(const util::Json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_object() || value.is_array()) {
        for (const auto& element : value) collect_principals(element, out);
    } else if (!value.is_null()) {
        out.push_back(value.dump());
    }
}

void normalize_principals(const util::Json& statement, BucketPolicyStatement& out) {
    auto principal = statement.find("Principal");
    // A missing Principal, or "*", makes the statement apply to everyone, anonymous requests
    // included.
    if (principal == statement.end() || (principal->is_string() && principal->get<std::string>() == "*")) {
        out.everyone = true;
        return;
    }
    std::vector<std::string> collected;
    collect_principals(*principal, collected);
    for (const auto& text : collected) {
        std::string trimmed(util::trim(text));
        if (text == "*" || trimmed == "*") {
            out.everyone = true;
            out.principals.clear();
            return;
        }
        if (!trimmed.empty()) add_unique(out.principals, std::move(trimmed));
    }
    // A Principal that yields no non-blank names, such as an empty list, also means everyone.
    if (out.principals.empty()) out.everyone = true;
}

std::vector<PolicyResource> normalize_resources(const util::Json& statement) {
    std::vector<std::string> entries;
    auto resource = statement.find("Resource");
    if (resource != statement.end()) {
        if (resource->is_array()) {
            for (const auto& entry : *resource) entries.push_back(value_text(entry));
        } else if (!resource->is_null()) {
            entries.push_back(value_text(*resource));
        }
    }
    std::vector<PolicyResource> resources;
    for (const auto& entry : entries) {
        // Entries without the resource prefix are skipped, not refused.
        if (!std::string_view(entry).starts_with(RESOURCE_PREFIX)) continue;
        std::string_view rest = std::string_view(entry).substr(RESOURCE_PREFIX.size());
        auto slash = rest.find('/');
        // With no slash, the entry is a bucket-level resource, matched only by requests without an
        // object key. With a slash, an empty bucket part or pattern becomes "*", and the pattern
        // keeps its case while the bucket is lowercased.
        if (slash == std::string_view::npos) {
            resources.push_back({rest.empty() ? "*" : util::ascii_lower(rest), std::nullopt});
            continue;
        }
        std::string_view bucket = rest.substr(0, slash);
        std::string_view pattern = rest.substr(slash + 1);
        resources.push_back({bucket.empty() ? "*" : util::ascii_lower(bucket), KeyPattern(pattern.empty() ? "*" : pattern)});
    }
    return resources;
}

}  // namespace

std::string normalize_policy_action(std::string_view spelling) {
    std::string lowered = util::ascii_lower(util::trim(spelling));
    if (lowered.starts_with("s3:")) {
        // Only "s3:" spellings are looked up as aliases. Other spellings, and unknown ones, stay
        // trimmed and lowercased and can only match the same spelling.
        if (auto canonical = iam::lookup_action_alias(lowered)) return std::string(*canonical);
    }
    return lowered;
}

bool BucketPolicyStatement::applies_to(std::optional<std::string_view> access_key) const {
    if (everyone) return true;
    if (!access_key) return false;
    // Access keys compare exactly, case included.
    return std::find(principals.begin(), principals.end(), *access_key) != principals.end();
}

bool BucketPolicyStatement::covers_action(std::string_view normalised_action) const {
    return std::any_of(actions.begin(), actions.end(),
                       [&](const std::string& a) { return a == "*" || a == normalised_action; });
}

bool BucketPolicyStatement::covers_resource(std::string_view bucket, std::string_view object_key) const {
    for (const auto& resource : resources) {
        if (resource.bucket != "*" && resource.bucket != bucket) continue;
        // A bucket resource matches bucket-level requests only. An object pattern is also tried on
        // an empty key, so a pattern of "*" covers bucket-level requests too.
        if (!resource.key_pattern) {
            if (object_key.empty()) return true;
        } else if (resource.key_pattern->matches(object_key)) {
            return true;
        }
    }
    return false;
}

std::vector<BucketPolicyStatement> normalize_policy(const util::Json& document) {
    if (!document.is_object()) throw BucketPolicyError("Policy document must be a JSON object");
    std::vector<const util::Json*> raw;
    auto statements = document.find("Statement");
    if (statements != document.end()) {
        if (statements->is_object()) {
            raw.push_back(&*statements);
        } else if (statements->is_array()) {
            for (const auto& s : *statements) raw.push_back(&s);
        } else {
            throw BucketPolicyError("Policy Statement must be an object or a list of objects");
        }
    }
    std::vector<BucketPolicyStatement> result;
    for (const util::Json* statement : raw) {
        if (!statement->is_object()) throw BucketPolicyError("Policy statement must be a JSON object");
        BucketPolicyStatement normalised;
        if (auto sid = statement->find("Sid"); sid != statement->end()) normalised.sid = *sid;
        auto effect = statement->find("Effect");
        // A missing Effect defaults to allow, and any other string is kept lowercased; evaluate
        // treats only "deny" as a denial.
        if (effect == statement->end()) {
            normalised.effect = "allow";
        } else if (effect->is_string()) {
            normalised.effect = util::ascii_lower(effect->get<std::string>());
        } else {
            throw BucketPolicyError("Policy statement Effect must be a string");
        }
        normalised.actions = normalize_actions(*statement);
        normalize_principals(*statement, normalised);
        normalised.resources = normalize_resources(*statement);
        // A statement without a usable resource is dropped only after its other fields have been
        // checked, so a malformed Action still refuses the whole document.
        if (normalised.resources.empty()) continue;
        result.push_back(std::move(normalised));
    }
    return result;
}

}  // namespace harlix::bucket_policies
