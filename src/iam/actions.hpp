#pragma once
// Canonical action names and the table of spellings that map to them.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace harlix::iam {

inline constexpr std::array<std::string_view, 7> S3_ACTIONS = {
    "list", "read", "write", "delete", "share", "policy", "replication"};

inline constexpr std::array<std::string_view, 5> IAM_ACTIONS = {
    "iam:list_users", "iam:create_user", "iam:delete_user", "iam:rotate_key", "iam:update_policy"};

// Every canonical action, in code-point order (the order in which they are listed to people).
inline constexpr std::array<std::string_view, 13> ALLOWED_ACTIONS = {
    "delete", "iam:*", "iam:create_user", "iam:delete_user", "iam:list_users", "iam:rotate_key",
    "iam:update_policy", "list", "policy", "read", "replication", "share", "write"};
static_assert(std::is_sorted(ALLOWED_ACTIONS.begin(), ALLOWED_ACTIONS.end()));

struct ActionAlias {
    std::string_view alias;   // lowercase spelling
    std::string_view action;  // canonical name
};

inline constexpr std::array<ActionAlias, 51> ACTION_ALIASES = {{
    {"list", "list"},
    {"s3:listbucket", "list"},
    {"s3:listallmybuckets", "list"},
    {"s3:listbucketversions", "list"},
    {"s3:listmultipartuploads", "list"},
    {"s3:listparts", "list"},
    {"read", "read"},
    {"s3:getobject", "read"},
    {"s3:getobjectversion", "read"},
    {"s3:getobjecttagging", "read"},
    {"s3:getobjectversiontagging", "read"},
    {"s3:getobjectacl", "read"},
    {"s3:getbucketversioning", "read"},
    {"s3:headobject", "read"},
    {"s3:headbucket", "read"},
    {"write", "write"},
    {"s3:putobject", "write"},
    {"s3:createbucket", "write"},
    {"s3:putobjecttagging", "write"},
    {"s3:putbucketversioning", "write"},
    {"s3:createmultipartupload", "write"},
    {"s3:uploadpart", "write"},
    {"s3:completemultipartupload", "write"},
    {"s3:abortmultipartupload", "write"},
    {"s3:copyobject", "write"},
    {"delete", "delete"},
    {"s3:deleteobject", "delete"},
    {"s3:deleteobjectversion", "delete"},
    {"s3:deletebucket", "delete"},
    {"s3:deleteobjecttagging", "delete"},
    {"share", "share"},
    {"s3:putobjectacl", "share"},
    {"s3:putbucketacl", "share"},
    {"s3:getbucketacl", "share"},
    {"policy", "policy"},
    {"s3:putbucketpolicy", "policy"},
    {"s3:getbucketpolicy", "policy"},
    {"s3:deletebucketpolicy", "policy"},
    {"replication", "replication"},
    {"s3:getreplicationconfiguration", "replication"},
    {"s3:putreplicationconfiguration", "replication"},
    {"s3:deletereplicationconfiguration", "replication"},
    {"s3:replicateobject", "replication"},
    {"s3:replicatetags", "replication"},
    {"s3:replicatedelete", "replication"},
    {"iam:listusers", "iam:list_users"},
    {"iam:createuser", "iam:create_user"},
    {"iam:deleteuser", "iam:delete_user"},
    {"iam:rotateaccesskey", "iam:rotate_key"},
    {"iam:putuserpolicy", "iam:update_policy"},
    {"iam:*", "iam:*"},
}};

// The canonical name an already trimmed and lowercased spelling is an alias of, if any.
std::optional<std::string_view> lookup_action_alias(std::string_view lowered);

bool is_allowed_action(std::string_view action);

// Normalises one spelling: trimmed and lowercased, "*" kept, aliases replaced. Returns the
// canonical action, "*", or the empty text when the spelling names no action.
std::string normalize_action(std::string_view spelling);

}  // namespace harlix::iam
