/*
 * Tests bucket policies in three layers. KeyPattern does shell-style matching of object keys.
 * normalize_policy and normalize_policy_action turn JSON policy documents into statements with
 * lowercased buckets, canonical actions and principal lists. BucketPolicyStore validates and keeps
 * one policy per bucket in a JSON file and answers evaluate(caller, bucket, key, action) with
 * allow, deny or no decision. The store tests cover writing by rename, picking up another writer's
 * file through maybe_reload, keeping the last good policies when the file breaks, and whole-set
 * visibility while a policy is replaced from another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

#include "bucket_policies/bucket_policy_store.hpp"
#include "bucket_policies/key_pattern.hpp"
#include "bucket_policies/statement.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using namespace harlix;
using namespace harlix::bucket_policies;
using namespace harlix::testing_support;
using namespace std::chrono_literals;
using util::Json;

namespace {

// kNone means that no statement matched, which is a different result from kDeny. kAnonymous is an
// empty caller key.
constexpr auto kAllow = std::optional(PolicyDecision::allow);
constexpr auto kDeny = std::optional(PolicyDecision::deny);
constexpr std::optional<PolicyDecision> kNone;
constexpr std::optional<std::string_view> kAnonymous;

// "*" matches any run of characters, "?" matches one UTF-8 character, and "[...]" matches a set
// with ranges and "!" for negation. An unclosed "[" and a backslash are taken literally.
TEST(KeyPattern, ShellStyleMatching) {
    struct Case {
        const char* pattern;
        const char* key;
        bool matches;
    };
    const Case cases[] = {
        {"photos/*.jpg", "photos/2024/a.jpg", true},  // "*" crosses "/"
        {"photos/*.jpg", "photos/a.JPG", false},      // case-sensitive
        {"*", "", true},
        {"*", "a/b/c", true},
        {"*a*b", "xaybzb", true},
        {"a*", "b", false},
        {"key", "key", true},
        {"key", "key2", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "a\xC3\xA9" "c", true},  // "?" takes one whole character
        {"[abc]x", "bx", true},
        {"[abc]x", "dx", false},
        {"[a-c]", "b", true},
        {"[!a-c]", "d", true},
        {"[!a-c]", "b", false},
        {"[]]", "]", true},    // "]" first in a set belongs to it
        {"[!]]", "a", true},
        {"[a-]", "-", true},   // "-" at the end is itself
        {"[z-a]", "m", false},  // a reversed range matches nothing
        {"[!z-a]", "m", true},
        {"a[b", "a[b", true},  // an unclosed "[" is an ordinary character
        {"a[b", "ab", false},
        {"a\\*", "a\\xyz", true},  // a backslash escapes nothing
        {"a\\*", "a*", false},
        {"caf\xC3\xA9/[\xC3\xA0-\xC3\xBF]", "caf\xC3\xA9/\xC3\xA8", true},
    };
    // A fresh KeyPattern is built for each case, so a case cannot depend on state left by an
    // earlier one.
    for (const auto& c : cases)
        EXPECT_EQ(KeyPattern(c.pattern).matches(c.key), c.matches) << c.pattern << " ~ " << c.key;
}

// normalize_policy_action maps only s3 aliases to canonical names. Any other spelling is trimmed
// and lowercased and kept, so "s3:*" and unknown actions stay in the statement instead of being
// dropped.
TEST(PolicyNormalisation, Actions) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s3:GetObject", "read"},   {" S3:PUTOBJECT ", "write"}, {"read", "read"},
        {"s3:*", "s3:*"},           {"s3:GetBucketLocation", "s3:getbucketlocation"},
        {"*", "*"},                 {"iam:ListUsers", "iam:listusers"},  // only the s3: aliases apply
    };
    for (const auto& [spelling, expected] : cases) EXPECT_EQ(normalize_policy_action(spelling), expected) << spelling;

    // Builds a document whose Statement is a single object rather than an array. An empty
    // action_json leaves the Action member out entirely.
    auto actions_of = [](const char* action_json) {
        std::string doc = R"({"Statement": {"Resource": "arn:aws:s3:::b")";
        if (action_json[0] != '\0') doc += std::string(R"(, "Action": )") + action_json;
        doc += "}}";
        return normalize_policy(Json::parse(doc)).at(0).actions;
    };
    using V = std::vector<std::string>;
    // "s3:GetObject" and "READ" both become "read" and are kept once, in the order they first
    // appear; the empty string is dropped.
    EXPECT_EQ(actions_of(R"(["s3:GetObject", "READ", "s3:ListBucket", ""])"), (V{"read", "list"}));
    // A "*" anywhere in the list collapses the whole list to "*".
    EXPECT_EQ(actions_of(R"(["s3:GetObject", "*", "s3:ListBucket"])"), (V{"*"}));
    EXPECT_EQ(actions_of(R"("s3:DeleteObject")"), (V{"delete"}));
    EXPECT_EQ(actions_of(R"(["s3:*"])"), (V{"s3:*"}));
    // An empty list, a blank string and an absent Action all mean every action.
    EXPECT_EQ(actions_of(R"([])"), (V{"*"}));
    EXPECT_EQ(actions_of(R"("  ")"), (V{"*"}));
    EXPECT_EQ(actions_of(""), (V{"*"}));
}

// A Principal that is absent, "*", an empty array, an empty object or null makes the statement
// apply to everyone. A "*" nested anywhere, even inside arrays or objects and padded with blanks,
// does the same. Keys are trimmed and duplicates dropped case-sensitively, so " k1 " and "k1"
// merge but "K1" stays. Blanks and nulls are dropped, and numbers become their text.
TEST(PolicyNormalisation, Principals) {
    struct Case {
        std::string principal;  // JSON text; empty: member absent
        bool everyone;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"", true, {}},
        {R"("*")", true, {}},
        {R"([])", true, {}},
        {R"({})", true, {}},
        {R"(null)", true, {}},
        {R"({"AWS": ["k1", "k2"]})", false, {"k1", "k2"}},
        {R"({"AWS": "*"})", true, {}},
        {R"({"AWS": [["k1"], {"x": [" * "]}]})", true, {}},
        {R"([" k1 ", "k1", "", "K1", null])", false, {"k1", "K1"}},
        {R"({"AWS": [123, "arn:aws:iam::1:root"]})", false, {"123", "arn:aws:iam::1:root"}},
    };
    for (const auto& c : cases) {
        std::string doc = R"({"Statement": [{"Resource": "arn:aws:s3:::b")";
        if (!c.principal.empty()) doc += R"(, "Principal": )" + c.principal;
        doc += "}]}";
        // at(0) throws if the statement was dropped, which fails the test visibly instead of
        // reading past the end.
        auto statement = normalize_policy(Json::parse(doc)).at(0);
        EXPECT_EQ(statement.everyone, c.everyone) << c.principal;
        EXPECT_EQ(statement.principals, c.keys) << c.principal;
    }
}

TEST(PolicyNormalisation, Resources) {
    auto statements = normalize_policy(Json::parse(R"({"Statement": [
        {"Sid": "one", "Effect": "DENY", "Resource": ["arn:aws:s3:::Media", "arn:aws:s3:::media/*", "arn:aws:s3:::media/",
                      "arn:aws:s3:::*", "arn:aws:s3:::", "arn:aws:s3:::/x", "arn:aws:s3:::Media/Photos/*",
                      "ARN:AWS:S3:::media", "media", 7]},
        {"Resource": "arn:aws:s3:::only"},
        {"Resource": ["s3://elsewhere"]},
        {"Resource": "arn:aws:s3:::last"}]})"));
    ASSERT_EQ(statements.size(), 3u);  // the statement without a usable resource is dropped
    // Effect is lowercased, and a missing Effect counts as "allow".
    EXPECT_EQ(statements[0].effect, "deny");
    EXPECT_EQ(*statements[0].sid, "one");
    EXPECT_EQ(statements[1].effect, "allow");
    EXPECT_EQ(statements[2].resources[0].bucket, "last");

    std::vector<std::pair<std::string, std::string>> parsed;
    for (const auto& r : statements[0].resources)
        parsed.emplace_back(r.bucket, r.key_pattern ? r.key_pattern->text() : "<bucket>");
    EXPECT_EQ(parsed, (std::vector<std::pair<std::string, std::string>>{
                          {"media", "<bucket>"}, {"media", "*"}, {"media", "*"}, {"*", "<bucket>"},
                          {"*", "<bucket>"}, {"*", "x"}, {"media", "Photos/*"}}));
}

// These shapes throw instead of being skipped: a non-object document, a Statement that is neither
// object nor array, a statement that is not an object, a non-string or null Effect, and Action
// entries that are not strings or an Action given as an object.
TEST(PolicyNormalisation, DocumentsOfTheWrongShapeAreRefusedAsInvalidValues) {
    const char* documents[] = {
        R"([{"Resource": "arn:aws:s3:::b"}])",
        R"("policy")",
        R"({"Statement": "allow everything"})",
        R"({"Statement": [{"Resource": "arn:aws:s3:::b"}, "x"]})",
        R"({"Statement": {"Effect": 1, "Resource": "arn:aws:s3:::b"}})",
        R"({"Statement": {"Effect": null, "Resource": "arn:aws:s3:::b"}})",
        R"({"Statement": {"Action": ["s3:GetObject", 1], "Resource": "arn:aws:s3:::b"}})",
        R"({"Statement": {"Action": {"a": "read"}, "Resource": "arn:aws:s3:::b"}})",
    };
    for (const char* text : documents) EXPECT_THROW(normalize_policy(Json::parse(text)), BucketPolicyError) << text;
}

// The config directory is not created here; the first test shows that the store's constructor
// creates it along with the file.
class BucketPolicyStoreTest : public ::testing::Test {
protected:
    ScratchDir dir;
    fs::path path = dir / "config" / "bucket_policies.json";
};

TEST_F(BucketPolicyStoreTest, ANewStoreWritesAnEmptyFile) {
    BucketPolicyStore store(path);
    // The exact text uses a two-space indent and has no trailing newline.
    EXPECT_EQ(read_text(path), "{\n  \"policies\": {}\n}");
    EXPECT_EQ(store.evaluate(kAnonymous, "media", std::nullopt, "read"), kNone);
}

TEST_F(BucketPolicyStoreTest, DenyWinsEvenAfterAnAllowMatched) {
    // Every statement is checked, so a Deny that comes after a matching Allow still decides the
    // request.
    BucketPolicyStore store(path);
    store.set_policy("media", Json::parse(R"({"Statement": [
        {"Effect": "Allow", "Principal": "*", "Action": "*", "Resource": "arn:aws:s3:::media/*"},
        {"Effect": "Deny", "Principal": "*", "Action": "s3:DeleteObject", "Resource": "arn:aws:s3:::media/*"}]})"));
    for (std::optional<std::string_view> caller : {kAnonymous, std::optional<std::string_view>("k1")}) {
        EXPECT_EQ(store.evaluate(caller, "media", "a/b.txt", "delete"), kDeny);
        EXPECT_EQ(store.evaluate(caller, "media", std::nullopt, "delete"), kDeny);  // media/* matches the empty key
        EXPECT_EQ(store.evaluate(caller, "media", "a/b.txt", "read"), kAllow);
        // evaluate normalises the requested action itself, so an s3 spelling works like the
        // canonical name.
        EXPECT_EQ(store.evaluate(caller, "media", "a/b.txt", "s3:GetObject"), kAllow);
    }
    EXPECT_EQ(store.evaluate(kAnonymous, "other", "a", "read"), kNone);  // only the bucket's own policy counts
}

TEST_F(BucketPolicyStoreTest, EvaluationCases) {
    BucketPolicyStore store(path);
    // The policy is stored under "media", and bucket names in evaluate are compared without regard
    // to case.
    store.set_policy("Media", Json::parse(R"({"Statement": [
        {"Sid": "k1 reads", "Principal": {"AWS": ["k1"]}, "Action": ["s3:GetObject"], "Resource": "arn:aws:s3:::media/*"},
        {"Effect": "Permit", "Action": "s3:ListBucket", "Resource": "arn:aws:s3:::media"},
        {"Action": ["s3:*"], "Resource": "arn:aws:s3:::media/*"},
        {"Action": "s3:PutObject", "Resource": "arn:aws:s3:::other/*"},
        {"Principal": "k2", "Action": "s3:PutObject", "Resource": "arn:aws:s3:::MEDIA/photos/*.jpg"},
        {"Principal": "k3", "Resource": "arn:aws:s3:::*"}]})"));
    struct Case {
        std::optional<std::string_view> key;
        std::string bucket;
        std::optional<std::string_view> object;
        std::string action;
        std::optional<PolicyDecision> expected;
    };
    // A bucket-only resource such as "arn:aws:s3:::media" matches only requests with no key or an
    // empty key. A statement whose action is "s3:*" keeps that as its action and so matches no
    // canonical action.
    const std::vector<Case> cases = {
        {"k1", "media", "x", "read", kAllow},
        {"k2", "media", "x", "read", kNone},                  // not named
        {kAnonymous, "media", "x", "read", kNone},           // anonymous matches only "everyone"
        {kAnonymous, "MEDIA", std::nullopt, "list", kAllow},  // "Permit" allows; bucket case ignored
        {kAnonymous, "media", "", "list", kAllow},            // an empty key is a bucket-level request
        {kAnonymous, "media", "x", "list", kNone},            // bucket-only resource: no object requests
        {kAnonymous, "media", "x", "delete", kNone},          // s3:* matches nothing
        {kAnonymous, "media", "x", "write", kNone},           // the other/* statement never matches here
        {"k2", "media", "photos/2024/a.jpg", "write", kAllow},
        {"k2", "media", "photos/a.JPG", "write", kNone},
        {"k3", "media", std::nullopt, "replication", kAllow},  // no Action: every action; arn:aws:s3:::* every bucket
        {"k3", "media", "x", "replication", kNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.evaluate(c.key, c.bucket, c.object, c.action), c.expected)
            << c.key.value_or("<anonymous>") << " " << c.action << " " << c.bucket << "/" << c.object.value_or("<none>");
    }
}

// get_policy returns the document as it was given, including Version, Id and Condition with the
// members in their original order. Lookups and deletes ignore case.
TEST_F(BucketPolicyStoreTest, SetGetDeleteAndTheFileLayout) {
    BucketPolicyStore store(path);
    const Json policy = Json::parse(R"({"Version": "2012-10-17", "Id": "p\u00e9",
        "Statement": [{"Sid": "s", "Effect": "Allow", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::media/*",
                       "Condition": {"IpAddress": {"aws:SourceIp": "10.0.0.0/8"}}}]})");
    store.set_policy("Media", policy);
    ASSERT_TRUE(store.get_policy("MEDIA").has_value());
    EXPECT_EQ(store.get_policy("MEDIA")->dump(), policy.dump());  // same members, same order
    EXPECT_EQ(store.get_policy("other"), std::nullopt);

    Json expected_file = Json::object();
    expected_file["policies"]["media"] = policy;
    // The file is to_config_json of {"policies": {bucket: document}}, with the bucket name
    // lowercased.
    EXPECT_EQ(read_text(path), util::to_config_json(expected_file));
    EXPECT_NE(read_text(path).find("p\\u00e9"), std::string::npos);  // ASCII only

    // Deletion also rewrites the file, and deleting a bucket that has no policy is not an error.
    store.delete_policy("MEDIA");
    EXPECT_EQ(store.get_policy("media"), std::nullopt);
    EXPECT_EQ(store.evaluate(kAnonymous, "media", "x", "read"), kNone);
    EXPECT_EQ(read_text(path), "{\n  \"policies\": {}\n}");
    EXPECT_NO_THROW(store.delete_policy("never-had-one"));
}

// A refused document leaves the file, the stored document and the evaluation results untouched. A
// statement whose resources are all unusable counts toward "no valid statement" rather than
// raising its own message.
TEST_F(BucketPolicyStoreTest, ARefusedDocumentChangesNothing) {
    BucketPolicyStore store(path);
    const Json good = Json::parse(R"({"Statement": {"Action": "s3:GetObject", "Resource": "arn:aws:s3:::media/*"}})");
    store.set_policy("media", good);
    const std::string file_before = read_text(path);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", "Policy must include at least one valid statement"},
        {R"({"Statement": []})", "Policy must include at least one valid statement"},
        {R"({"Statement": [{"Resource": "media/*"}, {"Resource": ["s3:::media"]}]})",
         "Policy must include at least one valid statement"},
        {R"([])", "Policy document must be a JSON object"},
        {R"({"Statement": [3]})", "Policy statement must be a JSON object"},
        {R"({"Statement": {"Effect": false, "Resource": "arn:aws:s3:::media"}})", "Policy statement Effect must be a string"},
        {R"({"Statement": {"Action": [null], "Resource": "arn:aws:s3:::media"}})",
         "Policy statement Action entries must be strings"},
    };
    for (const auto& [text, message] : cases) {
        try {
            store.set_policy("media", Json::parse(text));
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::invalid_argument& e) {  // callers catch the invalid-value failure as such
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_EQ(read_text(path), file_before);
    EXPECT_EQ(store.get_policy("media")->dump(), good.dump());
    EXPECT_EQ(store.evaluate(kAnonymous, "media", "x", "read"), kAllow);
}

// The mode is set to 0640 before the rewrite. The inode check shows that a new file was renamed
// into place, and the mode check shows that the old mode was carried over.
TEST_F(BucketPolicyStoreTest, RewritesReplaceTheFileByRenameAndKeepItsMode) {
    BucketPolicyStore store(path);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    store.set_policy("media", Json::parse(R"({"Statement": {"Resource": "arn:aws:s3:::media"}})"));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the old one's place
    // The mask 07777 removes the file-type bits from st_mode, leaving only the permission bits.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// Two stores share one file. The api store keeps its own loaded copy until maybe_reload, so
// console's write is invisible to it at first.
TEST_F(BucketPolicyStoreTest, AnotherWritersChangesArriveThroughMaybeReload) {
    BucketPolicyStore api(path);
    BucketPolicyStore console(path);
    const auto before = fs::last_write_time(path);
    console.set_policy("media", Json::parse(R"({"Statement": {"Resource": "arn:aws:s3:::media/*"}})"));
    // Moves the file's modification time forward so the file reads as changed since api last
    // loaded it.
    fs::last_write_time(path, before + 1s);
    EXPECT_EQ(api.evaluate(kAnonymous, "media", "x", "read"), kNone);
    api.maybe_reload();
    EXPECT_EQ(api.evaluate(kAnonymous, "media", "x", "read"), kAllow);

    // Bucket names are lowercased on reading; of two spellings of one name the later wins.
    rewrite_later(path, R"({"policies": {
        "Media": {"Statement": {"Effect": "Deny", "Resource": "arn:aws:s3:::media/*"}},
        "MEDIA": {"Statement": {"Action": "s3:ListBucket", "Resource": "arn:aws:s3:::media"}}}})");
    // "MEDIA" comes later in the text, so its list-only statement replaces the deny. Reading
    // therefore gets no decision, and listing is allowed.
    api.maybe_reload();
    EXPECT_EQ(api.evaluate(kAnonymous, "media", "x", "read"), kNone);
    EXPECT_EQ(api.evaluate(kAnonymous, "media", std::nullopt, "list"), kAllow);

    // A missing file changes nothing.
    fs::remove(path);
    // With the file gone, the reload raises nothing and api keeps the policies it already had.
    EXPECT_NO_THROW(api.maybe_reload());
    EXPECT_EQ(api.evaluate(kAnonymous, "media", std::nullopt, "list"), kAllow);
}

TEST_F(BucketPolicyStoreTest, ABrokenFileFailsEveryReloadAndKeepsTheLastGoodPolicies) {
    BucketPolicyStore store(path);
    store.set_policy("media", Json::parse(R"({"Statement": {"Resource": "arn:aws:s3:::media/*"}})"));
    // A reload right after the store's own write raises nothing and keeps the policy in force.
    store.maybe_reload();

    // Returns the reload error's text, or "<no error>" when the reload succeeds.
    auto reload_error = [&] {
        try {
            store.maybe_reload();
        } catch (const BucketPolicyError& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    rewrite_later(path, "{\"policies\": {");
    // Two rounds show that the broken file fails on every reload, not just the first, while the
    // earlier policy stays in force.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(reload_error().rfind("Corrupted bucket policy file (invalid JSON): ", 0), 0u);
        EXPECT_EQ(store.evaluate(kAnonymous, "media", "x", "read"), kAllow);
    }
    // A single bad bucket fails the whole load, and the message names that bucket.
    rewrite_later(path, R"({"policies": {"ok": {"Statement": []}, "bad": {"Statement": [1]}}})");
    EXPECT_EQ(reload_error(), "Failed to load bucket policies: bucket 'bad': Policy statement must be a JSON object");
    rewrite_later(path, R"({"policies": ["media"]})");
    EXPECT_EQ(reload_error(), "Failed to load bucket policies: policies is not an object");
    EXPECT_EQ(store.evaluate(kAnonymous, "media", "x", "read"), kAllow);

    // A valid empty file loads cleanly and removes media's policy.
    rewrite_later(path, R"({"policies": {}})");
    EXPECT_EQ(reload_error(), "<no error>");
    EXPECT_EQ(store.evaluate(kAnonymous, "media", "x", "read"), kNone);
}

// The constructor loads the file immediately, so a file that is not JSON makes construction itself
// throw.
TEST_F(BucketPolicyStoreTest, ConstructionFailsOnABrokenFile) {
    fs::create_directories(path.parent_path());
    write_text(path, "nope");
    EXPECT_THROW(BucketPolicyStore{path}, BucketPolicyError);
}

// Every set swaps in a whole policy, and both policies give a decision: allow for one and deny for
// the other. An empty result would mean the reader caught media with no statements in force, so
// missing must stay zero.
TEST_F(BucketPolicyStoreTest, EvaluationSeesWholePolicySetsWhileTheyAreReplaced) {
    BucketPolicyStore store(path);
    const Json allow = Json::parse(R"({"Statement": [{"Resource": "arn:aws:s3:::media/*"}]})");
    // Two statements that decide together: a torn view would show the allow without the deny.
    const Json deny = Json::parse(R"({"Statement": [{"Resource": "arn:aws:s3:::media/*"},
                                                    {"Effect": "Deny", "Resource": "arn:aws:s3:::media/*"}]})");
    store.set_policy("media", allow);
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::thread reader([&] {
        while (!done) {
            if (!store.evaluate(kAnonymous, "media", "x", "read")) ++missing;
        }
    });
    for (int i = 0; i < 50; ++i) store.set_policy("media", i % 2 ? allow : deny);
    done = true;
    reader.join();
    EXPECT_EQ(missing, 0);
}

}  // namespace
