#pragma once
// Reading and preparing the IAM file's user and policy objects.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "iam/principal.hpp"
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace harlix::iam {

struct UserRecord {
    std::string access_key;
    std::string secret_key;
    std::string display_name;
    std::vector<Policy> policies;
};

// The users by access key, in file order. When the file names a key twice, the later
// entry's values take the earlier entry's place.
class UsersTable {
public:
    void put(UserRecord user);
    const UserRecord* find(std::string_view access_key) const;
    const std::vector<UserRecord>& users() const { return users_; }
    std::size_t size() const { return users_.size(); }

private:
    std::vector<UserRecord> users_;
    std::unordered_map<std::string, std::size_t> index_;
};

struct ParsedIamDocument {
    UsersTable table;
    // The users array reduced to access_key, secret_key, display_name and policies per user;
    // policies kept exactly as read.
    util::Json users;
};

// Builds the users table from the parsed IAM file. A document of the wrong shape (a user
// without a string access_key or secret_key, policies that are not an array of objects,
// actions that are not strings) is refused as a whole with IamError. Does not check for
// an empty table.
ParsedIamDocument parse_iam_document(const util::Json& root);

// Reads one policy object: bucket as text, lowercased (default "*"); actions normalised,
// unknown spellings dropped, "*" expanded to every action. The result may have no actions.
// Throws std::invalid_argument when `actions` is neither a string nor an array of strings.
Policy read_policy_object(const util::Json& policy);

// The policies that create_user and update_user_policies store: the default policy when the
// list is absent (null) or empty; otherwise every object with at least one valid action, as
// {"bucket", "actions" (sorted)}. Throws IamError when nothing is left or the list is not
// an array of objects.
util::Json prepare_policies(const util::Json& policies);

// The user object as written to the file: exactly the four members, in order.
util::Json user_object(std::string_view access_key, std::string_view secret_key,
                       std::string_view display_name, util::Json policies);

}  // namespace harlix::iam
