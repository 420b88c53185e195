/*
 * Tests the IAM service: logging in against a JSON users file, locking out keys after repeated
 * failures within a sliding window, allowing or denying actions on buckets, reloading the file
 * when its modification time changes, creating a first administrator on first run, and managing
 * users by writing the file back. The fixture writes two users to a scratch file and builds
 * services whose clock is a ManualClock, so lockout times are checked at exact instants. Two
 * helpers turn a thrown IamError into its message, so tests compare exact texts or prefixes. Many
 * tests also check that a bad file or a failed save leaves both the loaded users and the file as
 * they were.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "iam/actions.hpp"
#include "iam/iam_service.hpp"
#include "iam/lockout.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using namespace harlix;
using namespace harlix::iam;
using namespace harlix::testing_support;
using namespace std::chrono_literals;
using util::Json;

namespace {

// Expects `fn` to throw IamError with exactly `message`.
template <typename Fn>
void expect_iam_error(Fn&& fn, const std::string& message) {
    // Fails only if fn returns normally; an exception of any other type escapes and fails the test
    // by itself.
    try {
        fn();
        ADD_FAILURE() << "expected IamError \"" << message << "\"";
    } catch (const IamError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Gives the IamError message, or a marker when fn returns normally, so callers can test a message
// prefix with rfind(prefix, 0) == 0.
template <typename Fn>
std::string iam_error_of(Fn&& fn) {
    try {
        fn();
    } catch (const IamError& e) {
        return e.what();
    }
    return "<no error>";
}

// The first user's grants use an upper-case shorthand, an S3 action name and a mixed-case bucket,
// and one action is given as a single padded string rather than a list, so normalisation is
// exercised; the second user's only action is not recognised.
const char* kTwoUsers = R"({
  "users": [
    {"access_key": "alice", "secret_key": "alice-secret", "display_name": "Alice",
     "policies": [{"bucket": "Photos", "actions": ["s3:GetObject", "LIST"]},
                  {"bucket": "*", "actions": "  S3:PutObject  "}]},
    {"access_key": "bob", "secret_key": "bob-secret",
     "policies": [{"bucket": "logs", "actions": ["s3:GetBucketLocation"]}]}
  ]
})";

class IamServiceTest : public ::testing::Test {
protected:
    // Each test starts from a fresh two-user file in its own scratch directory.
    void SetUp() override { write_text(path, kTwoUsers); }

    // The two empty braces leave the first-run administrator and the log hook unset; the lambda
    // reads clock.now on every call, so moving the fixture clock moves the service's notion of
    // time.
    IamService make(int max_attempts = 5, int lockout_minutes = 15) {
        return IamService(path, max_attempts, lockout_minutes, {}, {}, [this] { return clock.now; });
    }

    // Reads the file as it now is on disk, to check what a change actually wrote.
    Json file_json() const { return util::parse_json(read_text(path)); }

    ScratchDir dir;
    fs::path path = dir / "iam.json";
    ManualClock clock;
};

// Both keys are trimmed before lookup.
TEST_F(IamServiceTest, AuthenticateReturnsTheUsersPrincipalWithPoliciesReadFromTheFile) {
    auto iam = make();
    Principal alice = iam.authenticate("  alice ", " alice-secret\n");
    EXPECT_EQ(alice.access_key, "alice");
    EXPECT_EQ(alice.display_name, "Alice");
    ASSERT_EQ(alice.policies.size(), 2u);
    // The bucket is lowercased, "s3:GetObject" and "LIST" become "read" and "list", and the action
    // set is ordered.
    EXPECT_EQ(alice.policies[0], (Policy{"photos", {"list", "read"}}));
    EXPECT_EQ(alice.policies[1], (Policy{"*", {"write"}}));

    // bob's only policy names no recognised action: it is dropped, bob is allowed nothing;
    // his display name defaults to the access key.
    Principal bob = iam.authenticate("bob", "bob-secret");
    EXPECT_EQ(bob.display_name, "bob");
    EXPECT_TRUE(bob.policies.empty());
    expect_iam_error([&] { IamService::authorize(bob, "logs", "list"); },
                     "Access denied for action 'list' on bucket 'logs'");
}

// The secret comparison is case-sensitive, and an unknown key gets the same message as a wrong
// secret.
TEST_F(IamServiceTest, AuthenticateFailures) {
    auto iam = make();
    expect_iam_error([&] { iam.authenticate("", "alice-secret"); }, "Missing access credentials");
    expect_iam_error([&] { iam.authenticate("alice", "   "); }, "Missing access credentials");
    expect_iam_error([&] { iam.authenticate("alice", "ALICE-SECRET"); }, "Invalid credentials");
    expect_iam_error([&] { iam.authenticate("nobody", "alice-secret"); }, "Invalid credentials");
}

// With a limit of two, these five calls would lock the key if they were counted; the success
// afterwards shows they are not.
TEST_F(IamServiceTest, MissingCredentialsAreNotCountedAsFailures) {
    auto iam = make(2, 15);
    for (int i = 0; i < 5; ++i) EXPECT_ANY_THROW(iam.authenticate("alice", ""));
    EXPECT_EQ(iam.authenticate("alice", "alice-secret").access_key, "alice");
}

// Limit five, window fifteen minutes; failures land at minutes 0 to 4, so the fifth one, at minute
// 4, fills the window.
TEST_F(IamServiceTest, LockoutFollowsTheSlidingWindow) {
    auto iam = make(5, 15);
    const auto start = clock.now;  // 10:00:00
    for (int i = 0; i < 5; ++i) {
        clock.now = start + std::chrono::minutes(i);
        // The fifth wrong secret is still answered as a wrong secret.
        expect_iam_error([&] { iam.authenticate("alice", "wrong"); }, "Invalid credentials");
    }
    // 10:05: locked even with the right secret, until the 10:00 failure is 15 minutes old.
    clock.now = start + 5min;
    // Remaining time is measured from the oldest failure in the window: 15 min - 5 min = 900 - 300
    // = 600 seconds.
    expect_iam_error([&] { iam.authenticate("alice", "alice-secret"); },
                     "Access temporarily locked. Try again in 600 seconds.");
    // Attempts during the lockout do not prolong it.
    clock.now = start + 10min + 500ms;
    // 900 s minus 600.5 s elapsed leaves 299.5 s, reported as 299, so fractions of a second are
    // dropped.
    expect_iam_error([&] { iam.authenticate("alice", "wrong"); },
                     "Access temporarily locked. Try again in 299 seconds.");
    // Exactly 15 minutes after the oldest failure it still counts.
    clock.now = start + 15min;
    // At exactly 900 s elapsed the oldest failure is still inside the window, so the key is locked
    // with 0 seconds left.
    expect_iam_error([&] { iam.authenticate("alice", "alice-secret"); },
                     "Access temporarily locked. Try again in 0 seconds.");
    // Just after, four failures remain in the window: one more failure locks again, now until
    // the 10:01 failure leaves the window.
    clock.now = start + 15min + 1us;
    // The minute-0 failure has left the window, leaving the failures at minutes 1 to 4; this one
    // at 15 min is the fifth in the window and locks the key until the minute-1 failure is fifteen
    // minutes old, at 16 min.
    expect_iam_error([&] { iam.authenticate("alice", "wrong"); }, "Invalid credentials");
    clock.now = start + 15min + 30s;
    // At 15 min 30 s, 16 min - 15.5 min = 30 seconds remain.
    expect_iam_error([&] { iam.authenticate("alice", "alice-secret"); },
                     "Access temporarily locked. Try again in 30 seconds.");
    // Once unlocked, a success clears the record entirely.
    clock.now = start + 16min + 1us;
    // At 16 min plus 1 us only the failures at minutes 2, 3, 4 and 15 remain, four in all, so the
    // right secret is accepted.
    EXPECT_EQ(iam.authenticate("alice", "alice-secret").access_key, "alice");
    // Had the success kept the earlier failures, these four would join them and lock the key
    // before the final login.
    for (int i = 0; i < 4; ++i) EXPECT_ANY_THROW(iam.authenticate("alice", "wrong"));
    EXPECT_EQ(iam.authenticate("alice", "alice-secret").access_key, "alice");
}

// Limit three, window one minute. Failures are tracked by the key string whether or not it exists,
// and with the clock unmoved the full 60 seconds remain.
TEST_F(IamServiceTest, UnknownAccessKeysAreLockedTheSameWay) {
    auto iam = make(3, 1);
    for (int i = 0; i < 3; ++i) expect_iam_error([&] { iam.authenticate("ghost", "x"); }, "Invalid credentials");
    expect_iam_error([&] { iam.authenticate("ghost", "x"); },
                     "Access temporarily locked. Try again in 60 seconds.");
    // Other keys are unaffected.
    EXPECT_EQ(iam.authenticate("alice", "alice-secret").access_key, "alice");
}

// Two failures reach the limit of two, so the key is locked before the secret changes.
TEST_F(IamServiceTest, RotatingASecretLeavesTheFailedAttemptsInPlace) {
    auto iam = make(2, 15);
    EXPECT_ANY_THROW(iam.authenticate("alice", "wrong"));
    EXPECT_ANY_THROW(iam.authenticate("alice", "wrong"));
    std::string secret = iam.rotate_secret("alice");
    // Only the prefix is checked; the new secret is refused because the lockout record belongs to
    // the key, not to the secret.
    EXPECT_EQ(iam_error_of([&] { iam.authenticate("alice", secret); }).rfind("Access temporarily locked", 0), 0u);
}

// Tests the failure tracker directly, with a limit of three and a fifteen-minute window; "recent"
// fails three times at the start and then only grows old.
TEST(FailedAttempts, KeysWhoseFailuresLeftTheWindowDoNotPileUp) {
    FailedAttempts attempts(3, 15min);
    ManualClock clock;
    for (int i = 0; i < 3; ++i) attempts.record_failure("recent", clock.now);
    // A stream of made-up keys, each failing once, over ten windows: 30000 keys, of which
    // about 4000 are inside the window at any time.
    for (int round = 0; round < 30; ++round) {
        // Every key in every round is new, so without pruning the tracker would hold all 30000
        // keys, far above the bound checked below.
        for (int i = 0; i < 1000; ++i)
            attempts.record_failure("made-up-" + std::to_string(round) + "-" + std::to_string(i), clock.now);
        // Round r's failures sit at r times 5 minutes, so the last round is at 145 minutes and the
        // clock ends at 150.
        clock.now += 5min;
    }
    EXPECT_LT(attempts.tracked_keys(), 10000u);
    // Forgetting stale keys leaves the arithmetic of live ones alone.
    clock.now -= 5min;
    for (int i = 0; i < 3; ++i) attempts.record_failure("fresh", clock.now);
    clock.now += 1min;
    EXPECT_TRUE(attempts.is_locked("fresh", clock.now));
    // Three failures at 145 min lock "fresh"; one minute later 900 - 60 = 840 seconds remain, as
    // for any key.
    EXPECT_EQ(attempts.seconds_until_unlock("fresh", clock.now), 14 * 60);
}

TEST(Authorize, DecisionsAcrossBucketAndWildcardGrants) {
    // p may read and list photos, write on any bucket, and use the iam actions on admin.
    const Principal p{"k", "K", {Policy{"photos", {"read", "list"}}, Policy{"*", {"write"}},
                                 Policy{"admin", {"iam:*"}}}};
    // This principal holds only the iam actions, granted on every bucket.
    const Principal iam_admin{"a", "A", {Policy{"*", {"iam:*"}}}};
    struct Case {
        const Principal* principal;
        std::optional<std::string> bucket;
        std::string action;
        std::string error;  // empty: allowed
    };
    // The last two cases are refused as unknown actions rather than denied: one is an S3 name that
    // has no shorthand, the other is the wildcard used as a request action.
    const std::vector<Case> cases = {
        {&p, "photos", "s3:GetObject", ""},
        {&p, "PHOTOS", "read", ""},  // request bucket compared lowercased
        {&p, "photos", "delete", "Access denied for action 'delete' on bucket 'photos'"},
        {&p, "Other", "read", "Access denied for action 'read' on bucket 'Other'"},
        {&p, "other", "s3:PutObject", ""},           // grant on every bucket
        {&p, std::nullopt, "write", ""},              // no bucket: only "*" grants count
        {&p, "", "write", ""},
        {&p, std::nullopt, "list", "Access denied for action 'list' on bucket '*'"},
        {&p, "admin", "iam:rotate_key", ""},          // iam:* covers the iam actions...
        {&p, "admin", "list", "Access denied for action 'list' on bucket 'admin'"},  // ...and nothing else
        {&iam_admin, std::nullopt, "iam:RotateAccessKey", ""},
        {&iam_admin, std::nullopt, "list", "Access denied for action 'list' on bucket '*'"},
        {&p, "photos", "s3:GetBucketLocation", "Unknown action ''"},
        {&p, "photos", "*", "Unknown action '*'"},
    };
    // The trace names each case, so a failure shows which action and bucket it came from.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + " on " + c.bucket.value_or("<none>"));
        // authorize takes the bucket as an optional string_view; the view refers to the string
        // held in cases, which outlives the call.
        std::optional<std::string_view> bucket;
        if (c.bucket) bucket = *c.bucket;
        if (c.error.empty())
            EXPECT_NO_THROW(IamService::authorize(*c.principal, bucket, c.action));
        else
            expect_iam_error([&] { IamService::authorize(*c.principal, bucket, c.action); }, c.error);
    }
}

// Only names with a list grant are kept, matched lowercased: "Photos" and "photos" both match the
// photos grant, "logs" has only read, and "other" has no grant at all.
TEST(Authorize, BucketsForPrincipalKeepsListableNamesInOrderAndSpelling) {
    const Principal p{"k", "K", {Policy{"photos", {"list"}}, Policy{"logs", {"read"}}}};
    EXPECT_EQ(IamService::buckets_for_principal(p, {"logs", "Photos", "other", "photos"}),
              (std::vector<std::string>{"Photos", "photos"}));
    const Principal everything{"k", "K", {Policy{"*", {"list"}}}};
    // A list grant on every bucket keeps all names in the order given, unsorted.
    EXPECT_EQ(IamService::buckets_for_principal(everything, {"b", "a"}), (std::vector<std::string>{"b", "a"}));
}

// A policy with no bucket is stored with the wildcard bucket, and the action "*" expands to every
// entry of ALLOWED_ACTIONS.
TEST_F(IamServiceTest, WildcardActionsGrantAllThirteen) {
    rewrite_later(path, R"({"users": [{"access_key": "root", "secret_key": "s",
                           "policies": [{"actions": "*"}]}]})");
    auto iam = make();
    Principal root = iam.authenticate("root", "s");
    ASSERT_EQ(root.policies.size(), 1u);
    EXPECT_EQ(root.policies[0].bucket, "*");
    EXPECT_EQ(root.policies[0].actions, (std::set<std::string>(ALLOWED_ACTIONS.begin(), ALLOWED_ACTIONS.end())));
}

// With a limit of one, any counted failure would lock the key; the final login succeeding shows
// that the unknown and untrimmed lookups counted nothing.
TEST_F(IamServiceTest, LookupsForSignatureChecksNeitherTrimNorCountFailures) {
    auto iam = make(1, 15);
    // The *_for_key lookups throw for an unknown key, while the get_* lookups return nullopt
    // instead.
    EXPECT_EQ(iam.secret_for_key("alice"), "alice-secret");
    EXPECT_EQ(iam.principal_for_key("alice").display_name, "Alice");
    EXPECT_EQ(iam.get_secret_key(" alice"), std::nullopt);
    EXPECT_EQ(iam.get_principal("nobody"), std::nullopt);
    expect_iam_error([&] { iam.secret_for_key("nobody"); }, "Unknown access key");
    expect_iam_error([&] { iam.principal_for_key(" alice"); }, "Unknown access key");
    EXPECT_EQ(iam.authenticate("alice", "alice-secret").access_key, "alice");
}

// The file is parsed again whenever its modification time differs from the one recorded, whether
// it moves forward or backward.
TEST_F(IamServiceTest, ReloadsWhenTheModificationTimeChanges) {
    auto iam = make();
    EXPECT_EQ(iam.get_secret_key("carol"), std::nullopt);
    const auto loaded_at = fs::last_write_time(path);

    // Content changed but the time is the recorded one: the file is not parsed again.
    write_text(path, R"({"users": [{"access_key": "carol", "secret_key": "c"}]})");
    // Putting the recorded time back hides the content change from the service.
    fs::last_write_time(path, loaded_at);
    EXPECT_EQ(iam.get_secret_key("carol"), std::nullopt);
    EXPECT_EQ(iam.get_secret_key("alice"), "alice-secret");

    // One second later than recorded is enough to trigger a reload, which replaces the whole user
    // table.
    fs::last_write_time(path, loaded_at + 1s);
    EXPECT_EQ(iam.get_secret_key("carol"), "c");
    EXPECT_EQ(iam.get_secret_key("alice"), std::nullopt);
    EXPECT_EQ(iam.authenticate("carol", "c").access_key, "carol");

    // A file put back with an earlier time (a restored backup) is loaded too.
    write_text(path, R"({"users": [{"access_key": "dora", "secret_key": "d"}]})");
    // An earlier time triggers a reload as well, so the check is for inequality, not for a newer
    // file.
    fs::last_write_time(path, loaded_at - 1h);
    EXPECT_EQ(iam.get_secret_key("dora"), "d");
    EXPECT_EQ(iam.get_secret_key("carol"), std::nullopt);

    // A file that cannot be examined leaves the users as they are.
    fs::remove(path);
    // After removal the service still answers from the last table it loaded.
    EXPECT_EQ(iam.authenticate("dora", "d").access_key, "dora");
}

TEST_F(IamServiceTest, ACorruptedFileFailsOneOperationAndKeepsThePreviousUsers) {
    auto iam = make();
    rewrite_later(path, R"({"users": [ {"access_key": )");
    // The error surfaces on the first operation that notices the changed time.
    const std::string error = iam_error_of([&] { iam.authenticate("alice", "alice-secret"); });
    EXPECT_EQ(error.rfind("Corrupted IAM config (invalid JSON): ", 0), 0u) << error;
    // The time was recorded before reading: later operations use the users loaded before.
    EXPECT_EQ(iam.authenticate("alice", "alice-secret").access_key, "alice");
    EXPECT_EQ(iam.list_users().size(), 2u);
    // Once the file changes again it is picked up.
    rewrite_later(path, R"({"users": [{"access_key": "dave", "secret_key": "d"}]})");
    EXPECT_EQ(iam.authenticate("dave", "d").access_key, "dave");
}

TEST_F(IamServiceTest, MalformedUserDocumentsAreRefusedAsAWhole) {
    // Each document starts with a valid new user, so a half-built table would show it.
    const std::string good = R"({"access_key": "eve", "secret_key": "e"})";
    // Users are numbered from one, so "user #2" is the entry after the valid one; an empty users
    // array and a missing one give the same error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([1, 2])", "Invalid IAM config: the top level is not an object"},
        {R"({"users": {"access_key": "eve"}})", "Invalid IAM config: users is not an array"},
        {R"({"users": [)" + good + R"(, "frank"]})", "Invalid IAM config: user #2 is not an object"},
        {R"({"users": [)" + good + R"(, {"secret_key": "f"}]})", "Invalid IAM config: user #2 has no access_key string"},
        {R"({"users": [)" + good + R"(, {"access_key": "f"}]})", "Invalid IAM config: user #2 has no secret_key string"},
        {R"({"users": [)" + good + R"(, {"access_key": 7, "secret_key": "f"}]})",
         "Invalid IAM config: user #2 has no access_key string"},
        {R"({"users": [)" + good + R"(, {"access_key": "f", "secret_key": "f", "policies": {"bucket": "*"}}]})",
         "Invalid IAM config: user #2 has policies that are not an array"},
        {R"({"users": [)" + good + R"(, {"access_key": "f", "secret_key": "f", "policies": ["read"]}]})",
         "Invalid IAM config: user #2 has a policy that is not an object"},
        {R"({"users": [)" + good + R"(, {"access_key": "f", "secret_key": "f", "policies": [{"actions": [1]}]}]})",
         "Invalid IAM config: user #2: policy actions must be strings"},
        {R"({"users": [)" + good + R"(, {"access_key": "f", "secret_key": "f", "display_name": 3}]})",
         "Invalid IAM config: user #2 has a display_name that is not a string"},
        {R"({"users": []})", "IAM configuration contains no users"},
        {R"({})", "IAM configuration contains no users"},
    };
    auto iam = make();
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        rewrite_later(path, text);
        // The first lookup after each rewrite reports the problem with the file.
        expect_iam_error([&] { iam.get_principal("eve"); }, message);
        // The second lookup finds the time already recorded, so it does not throw and answers from
        // the old table.
        EXPECT_EQ(iam.get_principal("eve"), std::nullopt);
        EXPECT_EQ(iam.authenticate("alice", "alice-secret").access_key, "alice");
        // The export still holds the two original users, so no partly built table replaced them.
        EXPECT_EQ(iam.export_config(false)["users"].size(), 2u);
    }
}

// Unlike a later reload, construction has no earlier table to fall back on, so each of these
// errors escapes the constructor.
TEST_F(IamServiceTest, ConstructionFailsOnAnUnusableFile) {
    write_text(path, "not json");
    EXPECT_EQ(iam_error_of([&] { make(); }).rfind("Corrupted IAM config (invalid JSON): ", 0), 0u);
    write_text(path, R"({"users": []})");
    expect_iam_error([&] { make(); }, "IAM configuration contains no users");
    fs::remove(path);
    // A directory at the path gives the generic load error rather than a parse error.
    fs::create_directory(path);  // exists, but is no file
    EXPECT_EQ(iam_error_of([&] { make(); }).rfind("Failed to load IAM config: ", 0), 0u);
}

TEST_F(IamServiceTest, UnreadableFileIsReportedAsPermissionDenied) {
    // Running as root would make the file readable despite its mode, so the test cannot hold
    // there.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    auto iam = make();
    rewrite_later(path, kTwoUsers);
    fs::permissions(path, fs::perms::none);
    // Whichever of the two calls throws first ends the lambda, and its message is checked.
    EXPECT_EQ(iam_error_of([&] { iam.list_users(); iam.get_principal("alice"); })
                  .rfind("Cannot read IAM config (permission denied): ", 0),
              0u);
}

// ---- first-run administrator ----

class FirstRunTest : public ::testing::Test {
protected:
    ScratchDir dir;
    // The parent directories do not exist yet, so the first run must create them.
    fs::path path = dir / "config" / "nested" / "iam.json";
    std::vector<std::pair<LogLevel, std::string>> logged;
    // The hook records each log line with its level, so tests can check what was announced.
    LogHook hook = [this](LogLevel level, const std::string& line) { logged.emplace_back(level, line); };
};

TEST_F(FirstRunTest, GivenKeysAreTrimmedAndWrittenInTheFileLayoutWithOwnerOnlyMode) {
    // Both given keys carry surrounding whitespace, which is trimmed before they are stored.
    IamService iam(path, 5, 15, FirstRunAdmin{" admin-key ", "\tadmin-secret "}, hook);
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_TRUE(logged.empty());  // nothing generated, nothing to announce
    // The exact text fixes the member order, the two-space indentation and the sorted list of
    // every allowed action, including "iam:*".
    EXPECT_EQ(read_text(path), R"({
  "users": [
    {
      "access_key": "admin-key",
      "secret_key": "admin-secret",
      "display_name": "Local Admin",
      "policies": [
        {
          "bucket": "*",
          "actions": [
            "delete",
            "iam:*",
            "iam:create_user",
            "iam:delete_user",
            "iam:list_users",
            "iam:rotate_key",
            "iam:update_policy",
            "list",
            "policy",
            "read",
            "replication",
            "share",
            "write"
          ]
        }
      ]
    }
  ]
})");
    EXPECT_EQ(iam.authenticate("admin-key", "admin-secret").display_name, "Local Admin");
}

// A missing access key and a blank secret both count as not given, so both are generated.
TEST_F(FirstRunTest, GeneratedKeysAreAnnouncedWithoutTheSecret) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    IamService iam(path, 5, 15, FirstRunAdmin{std::nullopt, "  "}, hook);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(file_mode(path), 0600u);
    Json users = iam.export_config(false)["users"];
    ASSERT_EQ(users.size(), 1u);
    const std::string access_key = users[0]["access_key"];
    const std::string secret_key = users[0]["secret_key"];
    // Generated access keys are 16 hex characters and secrets 32 characters of letters, digits,
    // '_' and '-'.
    EXPECT_TRUE(std::regex_match(access_key, std::regex("[0-9a-f]{16}"))) << access_key;
    EXPECT_TRUE(std::regex_match(secret_key, std::regex("[A-Za-z0-9_-]{32}")));
    EXPECT_EQ(iam.authenticate(access_key, secret_key).access_key, access_key);

    // A single warning names the new access key and the file path.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, LogLevel::warning);
    EXPECT_NE(logged[0].second.find(access_key), std::string::npos);
    EXPECT_NE(logged[0].second.find(path.string()), std::string::npos);
    // The secret must not appear in the logged line or on stdout or stderr.
    for (const auto& text : {logged[0].second, out, err}) EXPECT_EQ(text.find(secret_key), std::string::npos);
}

// An existing file is neither rewritten nor extended with the configured administrator, and
// nothing is logged.
TEST_F(FirstRunTest, AnExistingFileIsLeftAloneAndTheSettingsAreIgnored) {
    fs::create_directories(path.parent_path());
    write_text(path, kTwoUsers);
    IamService iam(path, 5, 15, FirstRunAdmin{"admin-key", "admin-secret"}, hook);
    EXPECT_EQ(read_text(path), kTwoUsers);
    EXPECT_EQ(iam.get_principal("admin-key"), std::nullopt);
    EXPECT_TRUE(logged.empty());
}

// Four threads construct services on the same missing file with no keys given, so each would
// generate its own administrator if they did not coordinate.
TEST_F(FirstRunTest, TwoServicesStartingOnTheSameMissingFileShareOneAdministrator) {
    std::vector<std::string> keys(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        threads.emplace_back([&, i] {
            IamService iam(path, 5, 15, FirstRunAdmin{}, {});
            keys[i] = iam.export_config(false)["users"][0]["access_key"];
        });
    }
    for (auto& t : threads) t.join();
    // Every thread reads the same access key, so exactly one administrator was written.
    for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
    // The directory holds only the IAM file, with no other file left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// ---- user management ----

TEST_F(IamServiceTest, CreateUserStoresNormalisedPoliciesAndReturnsWorkingKeys) {
    // The fields are display name, policies, access key and secret; access key and secret are left
    // to be generated here.
    auto iam = make();
    CreatedUser created = iam.create_user(
        {"Carol", Json::parse(R"([{"bucket": "Photos", "actions": ["s3:GetObject", "LIST", "bogus"]},
                                   {"bucket": "x", "actions": ["s3:GetBucketLocation"]}])"), std::nullopt, std::nullopt});
    EXPECT_TRUE(std::regex_match(created.access_key, std::regex("[0-9a-f]{16}")));
    EXPECT_TRUE(std::regex_match(created.secret_key, std::regex("[A-Za-z0-9_-]{32}")));
    EXPECT_EQ(file_mode(path), 0600u);

    // The new user is appended after the two existing ones. "bogus" is dropped, and the second
    // policy, having no recognised action, is dropped entirely.
    Json stored = file_json()["users"][2];
    EXPECT_EQ(stored, Json::parse(R"({"access_key": ")" + created.access_key + R"(", "secret_key": ")" +
                                  created.secret_key + R"(", "display_name": "Carol",
                                  "policies": [{"bucket": "photos", "actions": ["list", "read"]}]})"));
    Principal carol = iam.authenticate(created.access_key, created.secret_key);
    EXPECT_NO_THROW(IamService::authorize(carol, "photos", "list"));
}

TEST_F(IamServiceTest, CreateUserDefaultsAndGivenKeys) {
    auto iam = make();
    // A blank display name falls back to the trimmed access key, and null policies give the
    // default grant on every bucket.
    CreatedUser created = iam.create_user({"", nullptr, " carol ", "given-secret"});
    EXPECT_EQ(created.access_key, "carol");
    EXPECT_EQ(created.secret_key, "given-secret");
    Json stored = file_json()["users"][2];
    EXPECT_EQ(stored["display_name"], "carol");
    // The default grant holds the six storage actions and none of the iam actions.
    EXPECT_EQ(stored["policies"],
              Json::parse(R"([{"bucket": "*", "actions": ["delete", "list", "policy", "read", "share", "write"]}])"));
    // An empty access key or secret counts as not given.
    CreatedUser generated = iam.create_user({"Dan", Json::array(), "", ""});
    EXPECT_EQ(generated.access_key.size(), 16u);
    EXPECT_EQ(generated.secret_key.size(), 32u);
}

TEST_F(IamServiceTest, UserManagementErrors) {
    auto iam = make();
    const auto before = read_text(path);
    // Every case fails before anything is written. The third shows that a non-empty policy list
    // whose policies all end up with no recognised action is an error, and the last that "s3:*" is
    // not a recognised action.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { iam.create_user({"x", nullptr, "   ", std::nullopt}); }, "Access key cannot be empty"},
        {[&] { iam.create_user({"x", nullptr, "alice", std::nullopt}); }, "Access key already exists"},
        {[&] { iam.create_user({"x", Json::parse(R"([{"actions": ["s3:GetBucketLocation"]}, {"actions": []}])")}); },
         "At least one policy with valid actions is required"},
        {[&] { iam.create_user({"x", Json::parse(R"({"bucket": "*", "actions": "*"})")}); },
         "Policies must be a list of policy objects"},
        {[&] { iam.create_user({"x", Json::parse(R"(["read"])")}); }, "Policies must be a list of policy objects"},
        {[&] { iam.create_user({"x", Json::parse(R"([{"actions": {"a": "read"}}])")}); },
         "Policy actions must be a string or a list of strings"},
        {[&] { iam.rotate_secret("nobody"); }, "User not found"},
        {[&] { iam.update_user("nobody", "X"); }, "User not found"},
        {[&] { iam.delete_user("nobody"); }, "User not found"},
        {[&] { iam.update_user_policies("nobody", Json::array()); }, "User not found"},
        {[&] { iam.update_user_policies("alice", Json::parse(R"([{"actions": "s3:*"}])")); },
         "At least one policy with valid actions is required"},
    };
    for (const auto& [call, message] : cases) expect_iam_error(call, message);
    // The file is compared byte for byte with its state before the failed calls.
    EXPECT_EQ(read_text(path), before);  // nothing was written
}

TEST_F(IamServiceTest, RotateUpdateAndReplacePolicies) {
    auto iam = make();
    // Rotation returns a newly generated 32-character secret, and the old one stops working at
    // once.
    std::string secret = iam.rotate_secret("alice");
    EXPECT_EQ(secret.size(), 32u);
    expect_iam_error([&] { iam.authenticate("alice", "alice-secret"); }, "Invalid credentials");
    EXPECT_EQ(iam.authenticate("alice", secret).access_key, "alice");

    iam.update_user("alice", "Alice Liddell");
    EXPECT_EQ(iam.get_principal("alice")->display_name, "Alice Liddell");

    // "*" expands to all thirteen actions and the bucket is lowercased before it is stored.
    iam.update_user_policies("bob", Json::parse(R"([{"bucket": "LOGS", "actions": "*"}])"));
    Json bob = file_json()["users"][1];
    EXPECT_EQ(bob["policies"][0]["bucket"], "logs");
    EXPECT_EQ(bob["policies"][0]["actions"].size(), 13u);
    // An empty list, unlike a list whose policies all normalise to nothing, means the default
    // wildcard grant.
    iam.update_user_policies("bob", Json::array());
    EXPECT_EQ(iam.get_principal("bob")->policies,
              (std::vector<Policy>{{"*", {"delete", "list", "policy", "read", "share", "write"}}}));

    // alice's policies were never changed: written back exactly as read.
    EXPECT_EQ(file_json()["users"][0]["policies"], Json::parse(kTwoUsers)["users"][0]["policies"]);
}

// Unknown top-level and per-user members are dropped when the file is written; policy objects are
// written back as read, extra members included, while a missing display name and policies are
// filled in.
TEST_F(IamServiceTest, ExtraMembersVanishAtTheFirstChange) {
    rewrite_later(path, R"({"version": 2, "users": [
        {"access_key": "alice", "secret_key": "a", "email": "a@example.org", "policies": [{"actions": "*", "note": 1}]},
        {"access_key": "bob", "secret_key": "b"}]})");
    auto iam = make();
    iam.update_user("bob", "Bob");
    Json written = file_json();
    EXPECT_EQ(written, Json::parse(R"({"users": [
        {"access_key": "alice", "secret_key": "a", "display_name": "alice", "policies": [{"actions": "*", "note": 1}]},
        {"access_key": "bob", "secret_key": "b", "display_name": "Bob", "policies": []}]})"));
    // The layout is the two-space configuration style.
    EXPECT_EQ(read_text(path), util::to_config_json(written));
}

TEST_F(IamServiceTest, DeleteUser) {
    auto iam = make();
    // The deletion is saved to the file as well as applied to the loaded users.
    iam.delete_user("bob");
    EXPECT_EQ(iam.get_principal("bob"), std::nullopt);
    EXPECT_EQ(file_json()["users"].size(), 1u);
    // With one user left the answer is the same for a known and an unknown key.
    expect_iam_error([&] { iam.delete_user("alice"); }, "Cannot delete the only user");
    expect_iam_error([&] { iam.delete_user("nobody"); }, "Cannot delete the only user");
}

TEST_F(IamServiceTest, DeletingAKeyListedTwiceNeverLeavesAFileWithoutUsers) {
    // Both entries share one key, so the loaded table holds one user while the file holds two.
    rewrite_later(path, R"({"users": [{"access_key": "a", "secret_key": "1"}, {"access_key": "a", "secret_key": "2"}]})");
    auto iam = make();
    EXPECT_EQ(iam.list_users().size(), 1u);
    EXPECT_EQ(iam.secret_for_key("a"), "2");  // the later entry's values are used
    const auto before = read_text(path);
    // The refusal rests on the one loaded user, so the file with its two entries is left
    // untouched.
    expect_iam_error([&] { iam.delete_user("a"); }, "Cannot delete the only user");
    EXPECT_EQ(read_text(path), before);
}

TEST_F(IamServiceTest, AFailedSaveChangesNothingNowOrLater) {
    auto iam = make();
    const auto original = read_text(path);
    // Something that is not a file sits where the IAM file goes: the rename over it fails.
    fs::remove(path);
    // A non-empty directory at the file path makes the replacing rename fail.
    fs::create_directories(path / "blocker");
    EXPECT_EQ(iam_error_of([&] { iam.create_user({"Ghost", nullptr, "ghost", "g"}); }).rfind("Cannot save IAM config: ", 0),
              0u);
    fs::remove_all(path);
    write_text(path, original);
    // After the file is restored, this change saves the loaded users plus carol.
    iam.create_user({"Carol", nullptr, "carol", "c"});
    std::vector<std::string> keys;
    const Json written = file_json();
    for (const auto& user : written["users"]) keys.push_back(user["access_key"]);
    // "ghost" is absent, so the failed change was not kept in memory and was not written out
    // later.
    EXPECT_EQ(keys, (std::vector<std::string>{"alice", "bob", "carol"}));
}

TEST_F(IamServiceTest, ListUsersSummaryAndExport) {
    auto iam = make();
    auto users = iam.list_users();
    ASSERT_EQ(users.size(), 2u);
    // Users come back in file order with normalised policies, and a missing display name shows as
    // the access key.
    EXPECT_EQ(users[0].access_key, "alice");
    EXPECT_EQ(users[0].display_name, "Alice");
    EXPECT_EQ(users[0].policies[0], (Policy{"photos", {"list", "read"}}));
    EXPECT_EQ(users[1].display_name, "bob");

    ConfigSummary summary = iam.config_summary();
    EXPECT_EQ(summary.path, path.string());
    EXPECT_EQ(summary.user_count, 2u);
    EXPECT_EQ(summary.allowed_actions, std::vector<std::string>(ALLOWED_ACTIONS.begin(), ALLOWED_ACTIONS.end()));

    // By default the export replaces each secret with a fixed mask, and the serialised text holds
    // no secret.
    Json masked = iam.export_config();
    EXPECT_EQ(masked["users"][0]["secret_key"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
    EXPECT_EQ(util::to_config_json(masked).find("alice-secret"), std::string::npos);
    EXPECT_EQ(masked["users"][1]["display_name"], "bob");
    // Passing false exports the real secrets.
    EXPECT_EQ(iam.export_config(false)["users"][0]["secret_key"], "alice-secret");
}

TEST_F(IamServiceTest, ConcurrentChangesAndLoginsAllLand) {
    auto iam = make();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread creates eight users under its own keys and logs in between, so changes and
        // logins interleave across threads.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                iam.create_user({"", nullptr, "u" + std::to_string(t) + "-" + std::to_string(i), "s"});
                iam.authenticate("alice", "alice-secret");
            }
        });
    }
    for (auto& t : threads) t.join();
    // Two original users plus 4 x 8 created make 34; the loaded table and the file both hold all
    // of them, so no concurrent change was lost.
    EXPECT_EQ(iam.list_users().size(), 34u);
    EXPECT_EQ(file_json()["users"].size(), 34u);
}

}  // namespace
