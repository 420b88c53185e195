/*
 * Checks the action alias table and normalize_action against a mapping written out by hand. The
 * first test turns the documented map (canonical name to spellings) into spelling to canonical
 * name, compares it with ACTION_ALIASES, and sends every spelling through normalize_action
 * upper-cased and padded with blanks. The second test checks that ALLOWED_ACTIONS is the sorted
 * union of S3_ACTIONS, IAM_ACTIONS and "iam:*". The third lists single spellings, including those
 * that normalise to the empty string.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "iam/actions.hpp"
#include "util/encoding.hpp"

using namespace harlix::iam;

// The alias table written out by canonical action, the way it is documented to operators.
TEST(ActionAliases, TableMapsEveryDocumentedSpellingAndNothingElse) {
    // The seven s3 names list themselves among their spellings. The iam entries do not:
    // "iam:list_users" appears only as the action for "iam:listusers", yet NormalisationCases
    // shows the canonical iam names are still accepted.
    const std::map<std::string, std::vector<std::string>> documented = {
        {"list", {"list", "s3:listbucket", "s3:listallmybuckets", "s3:listbucketversions",
                  "s3:listmultipartuploads", "s3:listparts"}},
        {"read", {"read", "s3:getobject", "s3:getobjectversion", "s3:getobjecttagging",
                  "s3:getobjectversiontagging", "s3:getobjectacl", "s3:getbucketversioning",
                  "s3:headobject", "s3:headbucket"}},
        {"write", {"write", "s3:putobject", "s3:createbucket", "s3:putobjecttagging",
                   "s3:putbucketversioning", "s3:createmultipartupload", "s3:uploadpart",
                   "s3:completemultipartupload", "s3:abortmultipartupload", "s3:copyobject"}},
        {"delete", {"delete", "s3:deleteobject", "s3:deleteobjectversion", "s3:deletebucket",
                    "s3:deleteobjecttagging"}},
        {"share", {"share", "s3:putobjectacl", "s3:putbucketacl", "s3:getbucketacl"}},
        {"policy", {"policy", "s3:putbucketpolicy", "s3:getbucketpolicy", "s3:deletebucketpolicy"}},
        {"replication", {"replication", "s3:getreplicationconfiguration", "s3:putreplicationconfiguration",
                         "s3:deletereplicationconfiguration", "s3:replicateobject", "s3:replicatetags",
                         "s3:replicatedelete"}},
        {"iam:list_users", {"iam:listusers"}},
        {"iam:create_user", {"iam:createuser"}},
        {"iam:delete_user", {"iam:deleteuser"}},
        {"iam:rotate_key", {"iam:rotateaccesskey"}},
        {"iam:update_policy", {"iam:putuserpolicy"}},
        {"iam:*", {"iam:*"}},
    };
    // emplace keeps the first mapping for a spelling, so a spelling listed under two actions here
    // would quietly disappear; every spelling in the table above is distinct.
    std::map<std::string, std::string> expected;
    for (const auto& [action, aliases] : documented)
        for (const auto& alias : aliases) expected.emplace(alias, action);

    std::map<std::string, std::string> actual;
    // emplace reports false for a second copy of an alias, so a repeated entry fails here instead
    // of being folded away by the map.
    for (const auto& entry : ACTION_ALIASES) {
        EXPECT_TRUE(actual.emplace(std::string(entry.alias), std::string(entry.action)).second)
            << "duplicate alias " << entry.alias;
    }
    // Map equality catches both a documented spelling that is missing and an extra alias that was
    // never documented.
    EXPECT_EQ(actual, expected);

    // Every spelling maps through normalisation too, in any letter case and with blanks.
    for (const auto& [alias, action] : expected) {
        // For example "s3:getobject" is sent as " S3:GETOBJECT\t" and must still give "read", so
        // normalisation trims spaces and tabs and ignores letter case.
        EXPECT_EQ(normalize_action(" " + harlix::util::ascii_upper(alias) + "\t"), action) << alias;
    }
}

// std::set orders by byte comparison, which for these ASCII names is code-point order, and the
// vector comparison checks order as well as content.
TEST(ActionAliases, AllowedActionsAreTheThirteenCanonicalNamesInCodePointOrder) {
    std::set<std::string> from_sets(S3_ACTIONS.begin(), S3_ACTIONS.end());
    from_sets.insert(IAM_ACTIONS.begin(), IAM_ACTIONS.end());
    from_sets.insert("iam:*");
    const std::vector<std::string> allowed(ALLOWED_ACTIONS.begin(), ALLOWED_ACTIONS.end());
    EXPECT_EQ(allowed, std::vector<std::string>(from_sets.begin(), from_sets.end()));
    // Thirteen is the number of canonical names in the documented table above: seven s3 actions
    // and six iam ones.
    EXPECT_EQ(allowed.size(), 13u);
}

// "*" survives trimming as itself, while "s3:*", unknown s3 actions, blank input and unknown words
// all give "", the result for no action.
TEST(ActionAliases, NormalisationCases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s3:GetObject", "read"},
        {"S3:GETOBJECT", "read"},
        {"  S3:PutObject  ", "write"},
        {"s3:GetBucketAcl", "share"},        // share, not read
        {"iam:list_users", "iam:list_users"},  // canonical iam names are accepted as they are
        {"IAM:Rotate_Key", "iam:rotate_key"},
        {"*", "*"},
        {" * ", "*"},
        {"s3:*", ""},
        {"s3:GetBucketLocation", ""},
        {"", ""},
        {"   ", ""},
        {"bogus", ""},
    };
    for (const auto& [spelling, expected] : cases) EXPECT_EQ(normalize_action(spelling), expected) << spelling;
}
