/*
 * Turns the IAM file's JSON into a UsersTable plus a reduced copy of the users array, and prepares
 * policy lists for storing. parse_iam_document checks each user's shape, reads each policy through
 * read_policy_object, keeps only policies with at least one action in the table, and rebuilds each
 * user with user_object. prepare_policies uses the same reader but returns JSON to be written
 * back. Both callers turn read_policy_object's std::invalid_argument into IamError.
 */
#include "iam/iam_document.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "iam/actions.hpp"
#include "iam/errors.hpp"
#include "util/encoding.hpp"

namespace harlix::iam {
namespace {

// A bucket that is not a string is dumped as JSON text, so 5 becomes "5" and null becomes "null".
std::string value_text(const util::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

IamError malformed(const std::string& detail) { return IamError("Invalid IAM config: " + detail); }

util::Json policy_to_json(const Policy& policy) {
    util::Json actions = util::Json::array();
    for (const auto& action : policy.actions) actions.push_back(action);
    return util::Json::object({{"bucket", policy.bucket}, {"actions", std::move(actions)}});
}

}  // namespace

void UsersTable::put(UserRecord user) {
    // try_emplace records the next vector position only for a new key; a repeated key overwrites
    // its existing slot, so the user keeps the first occurrence's position but takes the later
    // values.
    auto [it, inserted] = index_.try_emplace(user.access_key, users_.size());
    if (inserted)
        users_.push_back(std::move(user));
    else
        users_[it->second] = std::move(user);
}

const UserRecord* UsersTable::find(std::string_view access_key) const {
    auto it = index_.find(std::string(access_key));
    return it == index_.end() ? nullptr : &users_[it->second];
}

Policy read_policy_object(const util::Json& policy) {
    Policy result;
    auto bucket = policy.find("bucket");
    result.bucket = util::ascii_lower(bucket == policy.end() ? "*" : value_text(*bucket));

    std::vector<std::string> spellings;
    auto actions = policy.find("actions");
    // A missing or null actions member gives no spellings and so an empty action set.
    if (actions != policy.end() && !actions->is_null()) {
        if (actions->is_string()) {
            spellings.push_back(actions->get<std::string>());
        } else if (actions->is_array()) {
            for (const auto& entry : *actions) {
                if (!entry.is_string()) throw std::invalid_argument("policy actions must be strings");
                spellings.push_back(entry.get<std::string>());
            }
        } else {
            throw std::invalid_argument("policy actions must be a string or an array of strings");
        }
    }
    for (const auto& spelling : spellings) {
        std::string action = normalize_action(spelling);
        // Unknown spellings normalise to empty and are skipped rather than refused.
        if (action.empty()) continue;
        // A "*" anywhere replaces what was collected with all 13 allowed actions and stops, so
        // ["read", "*", "bogus"] gives every action.
        if (action == "*") {
            result.actions = {ALLOWED_ACTIONS.begin(), ALLOWED_ACTIONS.end()};
            break;
        }
        result.actions.insert(std::move(action));
    }
    return result;
}

ParsedIamDocument parse_iam_document(const util::Json& root) {
    if (!root.is_object()) throw malformed("the top level is not an object");
    ParsedIamDocument parsed;
    parsed.users = util::Json::array();
    auto users = root.find("users");
    // A missing or null users list gives an empty table; load turns that into the "no users"
    // error.
    if (users == root.end() || users->is_null()) return parsed;
    if (!users->is_array()) throw malformed("users is not an array");

    std::size_t position = 0;
    for (const auto& user : *users) {
        ++position;
        // Positions count from 1, as in "user #2 is not an object".
        const std::string where = "user #" + std::to_string(position);
        if (!user.is_object()) throw malformed(where + " is not an object");
        auto access_key = user.find("access_key");
        if (access_key == user.end() || !access_key->is_string())
            throw malformed(where + " has no access_key string");
        auto secret_key = user.find("secret_key");
        if (secret_key == user.end() || !secret_key->is_string())
            throw malformed(where + " has no secret_key string");

        UserRecord record;
        record.access_key = access_key->get<std::string>();
        record.secret_key = secret_key->get<std::string>();
        auto display_name = user.find("display_name");
        if (display_name == user.end() || display_name->is_null())
            record.display_name = record.access_key;
        else if (display_name->is_string())
            record.display_name = display_name->get<std::string>();
        else
            throw malformed(where + " has a display_name that is not a string");

        util::Json policies = util::Json::array();
        auto raw_policies = user.find("policies");
        if (raw_policies != user.end() && !raw_policies->is_null()) {
            if (!raw_policies->is_array()) throw malformed(where + " has policies that are not an array");
            // The raw array goes unchanged into the users JSON, including policies that end up
            // with no valid action.
            policies = *raw_policies;
        }
        for (const auto& policy : policies) {
            if (!policy.is_object()) throw malformed(where + " has a policy that is not an object");
            Policy read;
            try {
                read = read_policy_object(policy);
            } catch (const std::invalid_argument& e) {
                throw malformed(where + ": " + e.what());
            }
            // A user whose policies all lack valid actions is still added, with an empty list, and
            // is granted nothing.
            if (!read.actions.empty()) record.policies.push_back(std::move(read));
        }

        parsed.users.push_back(
            user_object(record.access_key, record.secret_key, record.display_name, std::move(policies)));
        // Pushed to users before put, so a repeated access key appears twice in users but once in
        // the table.
        parsed.table.put(std::move(record));
    }
    return parsed;
}

util::Json prepare_policies(const util::Json& policies) {
    // Null or an empty array gets the default: every entry of S3_ACTIONS except replication, on
    // every bucket.
    if (policies.is_null() || (policies.is_array() && policies.empty())) {
        Policy fallback{"*", {"list", "read", "write", "delete", "share", "policy"}};
        return util::Json::array({policy_to_json(fallback)});
    }
    if (!policies.is_array()) throw IamError("Policies must be a list of policy objects");
    util::Json prepared = util::Json::array();
    for (const auto& policy : policies) {
        if (!policy.is_object()) throw IamError("Policies must be a list of policy objects");
        Policy read;
        try {
            read = read_policy_object(policy);
        } catch (const std::invalid_argument&) {
            // The reader's detail is replaced by one fixed message for clients.
            throw IamError("Policy actions must be a string or a list of strings");
        }
        if (!read.actions.empty()) prepared.push_back(policy_to_json(read));
    }
    // Unlike null or empty input, a list whose objects all lack valid actions is refused.
    if (prepared.empty()) throw IamError("At least one policy with valid actions is required");
    return prepared;
}

util::Json user_object(std::string_view access_key, std::string_view secret_key,
                       std::string_view display_name, util::Json policies) {
    util::Json user = util::Json::object();
    user["access_key"] = access_key;
    user["secret_key"] = secret_key;
    user["display_name"] = display_name;
    user["policies"] = std::move(policies);
    return user;
}

}  // namespace harlix::iam
