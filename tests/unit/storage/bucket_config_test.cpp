// The per-bucket configuration document, quotas and object tags.
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "storage_fixture.hpp"
#include "util/json.hpp"

using namespace harlix;
using namespace harlix::storage;
using namespace harlix::storage::testing;

// This fixture builds on StorageTest and creates bucket "bkt" before each test. config and sidecar
// give the paths of the bucket's configuration document and of an object's metadata sidecar under
// the system folder. Tests read those files byte for byte.
class BucketConfigTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        storage().create_bucket("bkt");
    }
    fs::path config() { return root_ / ".harlix.sys/buckets/bkt/.bucket.json"; }
    // The key's slashes become folders under meta, and .meta.json is appended to the name, so
    // "dir/a" maps to meta/dir/a.meta.json.
    fs::path sidecar(const std::string& key) { return root_ / ".harlix.sys/buckets/bkt/meta" / (key + ".meta.json"); }
};

// Turning versioning off on a bucket that never had it still stores an explicit false member, so
// the document is not left empty.
TEST_F(BucketConfigTest, VersioningFalseOnAFreshBucketIsWrittenNotOmitted) {
    EXPECT_FALSE(storage().is_versioning_enabled("bkt"));
    storage().set_bucket_versioning("BKT", false);  // any case finds the bucket
    // The stored form puts a space after each colon and each comma.
    EXPECT_EQ(read(config()), R"({"versioning_enabled": false})");
    storage().set_bucket_versioning("bkt", true);
    EXPECT_TRUE(storage().is_versioning_enabled("bkt"));
}

TEST_F(BucketConfigTest, EachSetterChangesOnlyItsMemberAndTheDocumentIsOneLine) {
    storage().set_bucket_versioning("bkt", true);
    storage().set_bucket_tags("bkt", std::vector<Tag>{{"env", "prod"}});
    storage().set_bucket_cors("bkt", util::Json::parse(R"([{"AllowedOrigins": ["*"], "AllowedMethods": ["GET"]}])"));
    storage().set_bucket_encryption("bkt", util::Json::parse(
        R"({"Rules": [{"ApplyServerSideEncryptionByDefault": {"SSEAlgorithm": "AES256"}}]})"));
    storage().set_bucket_lifecycle("bkt", util::Json::parse(R"([{"ID": "r1", "Status": "Enabled"}])"));
    storage().set_bucket_quota("bkt", 1000, 10);
    storage().set_bucket_tags("bkt", std::vector<Tag>{{"caf\u00e9", "\u00fc"}});

    // The members appear in the order of the first setter calls above. The second tags call
    // replaced the value and left tags in second place.
    EXPECT_EQ(read(config()),
              R"({"versioning_enabled": true, "tags": [{"Key": "caf\u00e9", "Value": "\u00fc"}], )"
              R"("cors": [{"AllowedOrigins": ["*"], "AllowedMethods": ["GET"]}], )"
              R"("encryption": {"Rules": [{"ApplyServerSideEncryptionByDefault": {"SSEAlgorithm": "AES256"}}]}, )"
              R"("lifecycle": [{"ID": "r1", "Status": "Enabled"}], "quota": {"max_bytes": 1000, "max_objects": 10}})");
    // The getters hand back the stored JSON values just as they were given.
    EXPECT_EQ(storage().get_bucket_cors("bkt")[0]["AllowedMethods"][0], "GET");
    EXPECT_EQ(storage().get_bucket_encryption("bkt")["Rules"][0]["ApplyServerSideEncryptionByDefault"]["SSEAlgorithm"],
              "AES256");
    // get_bucket_lifecycle returns an optional list, which is why -> is used here.
    EXPECT_EQ(storage().get_bucket_lifecycle("bkt")->size(), 1u);
}

// Writing trims keys and drops any pair whose key is blank after trimming. Values are not trimmed
// and may be empty.
TEST_F(BucketConfigTest, BucketTagsAreCleanedOnWriteAndOnRead) {
    storage().set_bucket_tags("bkt", std::vector<Tag>{{"  env  ", " prod "}, {"   ", "dropped"}, {"k", ""}});
    EXPECT_EQ(storage().get_bucket_tags("bkt"), (std::vector<Tag>{{"env", " prod "}, {"k", ""}}));

    storage().set_bucket_tags("bkt", std::vector<Tag>{{"   ", "x"}});  // nothing survives: removed
    EXPECT_EQ(read(config()), "{}");
    // An empty list removes the tags member, just like a list that cleaning has reduced to
    // nothing.
    storage().set_bucket_tags("bkt", std::vector<Tag>{{"a", "b"}});
    storage().set_bucket_tags("bkt", std::vector<Tag>{});
    EXPECT_EQ(read(config()), "{}");

    // A hand-edited document: non-objects skipped, missing members empty, other values as text.
    write(config(), R"({"tags": ["x", {"Key": " k1 "}, {"Value": "no key"}, {"Key": 5, "Value": true}, {"Key": "n", "Value": null}]})");
    // Reading cleans as well. The string entry is skipped, " k1 " is trimmed and gets an empty
    // value, and the entry without Key is dropped. The number 5 becomes "5", true becomes "True"
    // and null becomes "None".
    EXPECT_EQ(storage().get_bucket_tags("bkt"), (std::vector<Tag>{{"k1", ""}, {"5", "True"}, {"n", "None"}}));
    // A tags member that is an object instead of a list reads as no tags.
    write(config(), R"({"tags": {"Key": "not a list"}})");
    EXPECT_TRUE(storage().get_bucket_tags("bkt").empty());
}

// An empty CORS list removes the member, and CORS then reads back as an empty list. Encryption set
// to nullopt reads back as an empty object.
TEST_F(BucketConfigTest, CorsEncryptionAndLifecycleRemovalRules) {
    storage().set_bucket_cors("bkt", util::Json::parse(R"([{"AllowedOrigins": ["*"]}])"));
    storage().set_bucket_cors("bkt", util::Json::array());
    EXPECT_EQ(read(config()), "{}");
    EXPECT_EQ(storage().get_bucket_cors("bkt"), util::Json::array());

    storage().set_bucket_encryption("bkt", util::Json::parse(R"({"Rules": []})"));
    storage().set_bucket_encryption("bkt", std::nullopt);
    EXPECT_EQ(storage().get_bucket_encryption("bkt"), util::Json::object());

    // With no lifecycle member the getter returns no value, while missing CORS or encryption reads
    // as an empty value. This keeps an unset lifecycle distinguishable from an empty one.
    EXPECT_FALSE(storage().get_bucket_lifecycle("bkt").has_value());
    storage().set_bucket_lifecycle("bkt", util::Json::array());  // kept: reads back as an empty list
    EXPECT_EQ(read(config()), R"({"lifecycle": []})");
    ASSERT_TRUE(storage().get_bucket_lifecycle("bkt").has_value());
    EXPECT_TRUE(storage().get_bucket_lifecycle("bkt")->empty());
    // Unlike an empty list, nullopt removes the lifecycle member altogether.
    storage().set_bucket_lifecycle("bkt", std::nullopt);
    EXPECT_FALSE(storage().get_bucket_lifecycle("bkt").has_value());

    // Members of the wrong shape read as none.
    write(config(), R"({"cors": {"a": 1}, "encryption": [1], "lifecycle": {"ID": "x"}, "versioning_enabled": "yes"})");
    // Each member is treated as unset here: CORS given as an object, encryption given as a list,
    // and lifecycle given as an object.
    EXPECT_EQ(storage().get_bucket_cors("bkt"), util::Json::array());
    EXPECT_EQ(storage().get_bucket_encryption("bkt"), util::Json::object());
    EXPECT_FALSE(storage().get_bucket_lifecycle("bkt").has_value());
    EXPECT_TRUE(storage().is_versioning_enabled("bkt"));  // any truthy value
}

// Each text is either broken JSON or JSON whose top level is not an object, and every one reads as
// an empty configuration. The quota setter then writes a fresh document holding only its own
// member; it neither fails nor keeps the bad text.
TEST_F(BucketConfigTest, MalformedDocumentReadsAsUnconfiguredAndTheNextSetterStartsAfresh) {
    for (const char* text : {"{\"versioning_enabled\": true", "[true]", "", "\"text\""}) {
        write(config(), text);
        EXPECT_FALSE(storage().is_versioning_enabled("bkt")) << text;
        EXPECT_TRUE(storage().get_bucket_tags("bkt").empty());
        EXPECT_FALSE(storage().get_bucket_quota("bkt").max_bytes.has_value());
        // A max_bytes of nullopt is left out, so only max_objects is written under quota.
        storage().set_bucket_quota("bkt", std::nullopt, 3);
        EXPECT_EQ(read(config()), R"({"quota": {"max_objects": 3}})") << text;
    }
}

// max_bytes is checked first, so (-1, -1) reports max_bytes. A refused call leaves the earlier
// document untouched.
TEST_F(BucketConfigTest, QuotaSetterChecksInOrderAndWritesNothingOnRefusal) {
    storage().set_bucket_quota("bkt", 10, std::nullopt);
    EXPECT_EQ(storage_error_of([&] { storage().set_bucket_quota("bkt", -1, -1); }), "max_bytes must be non-negative");
    EXPECT_EQ(storage_error_of([&] { storage().set_bucket_quota("bkt", 5, -1); }), "max_objects must be non-negative");
    EXPECT_EQ(read(config()), R"({"quota": {"max_bytes": 10}})");
    BucketQuota quota = storage().get_bucket_quota("bkt");
    EXPECT_EQ(quota.max_bytes, 10u);
    EXPECT_FALSE(quota.max_objects.has_value());
    // Clearing both limits removes the quota member, and check_quota then allows any amount.
    storage().set_bucket_quota("bkt", std::nullopt, std::nullopt);
    EXPECT_EQ(read(config()), "{}");
    EXPECT_TRUE(storage().check_quota("bkt", 1'000'000, 1'000).allowed);
}

// Two 30-byte objects give a usage of 60 bytes and 2 objects. A write is allowed when usage plus
// the addition stays at or below the limit: 60 + 0 = 60 against 60 passes, and 60 + 1 = 61 fails.
// The message states the amount added, the resulting total and the limit.
TEST_F(BucketConfigTest, QuotaArithmetic) {
    put("bkt", "a", std::string(30, 'a'));
    put("bkt", "b", std::string(30, 'b'));  // usage: 60 bytes, 2 objects
    struct Case {
        std::optional<std::int64_t> max_bytes, max_objects;
        std::uint64_t add_bytes, add_objects;
        std::string message;  // empty: allowed
    };
    const std::vector<Case> cases = {
        {60, std::nullopt, 0, 1, ""},  // exactly at the limit
        {60, std::nullopt, 1, 0, "Quota exceeded: adding 1 bytes would result in 61 bytes, exceeding limit of 60 bytes"},
        {100, std::nullopt, 50, 0,
         "Quota exceeded: adding 50 bytes would result in 110 bytes, exceeding limit of 100 bytes"},
        {std::nullopt, 3, 0, 1, ""},
        {std::nullopt, 2, 0, 1,
         "Quota exceeded: adding 1 objects would result in 3 objects, exceeding limit of 2 objects"},
        // The byte limit is tested first and only the first violation is told.
        {10, 1, 5, 5, "Quota exceeded: adding 5 bytes would result in 65 bytes, exceeding limit of 10 bytes"},
    };
    // Each case replaces the whole quota, so limits from the previous case do not carry over.
    for (const auto& c : cases) {
        storage().set_bucket_quota("bkt", c.max_bytes, c.max_objects);
        QuotaCheck check = storage().check_quota("bkt", c.add_bytes, c.add_objects);
        EXPECT_EQ(check.allowed, c.message.empty()) << c.message;
        EXPECT_EQ(check.message.value_or(""), c.message);
        // usage and quota are filled in whether the check passes or not.
        ASSERT_TRUE(check.usage.has_value());
        EXPECT_EQ(check.usage->bytes, 60u);
        EXPECT_EQ(check.usage->objects, 2u);
        ASSERT_TRUE(check.quota.has_value());
        // The quota holds max_bytes as unsigned, so the signed case value is converted before
        // comparing.
        EXPECT_EQ(check.quota->max_bytes, c.max_bytes ? std::optional<std::uint64_t>(*c.max_bytes) : std::nullopt);
    }
}

TEST_F(BucketConfigTest, WritesAreRefusedByTheQuotaAndChangeNothing) {
    put("bkt", "a", std::string(30, 'a'));
    put("bkt", "b", std::string(30, 'b'));
    storage().set_bucket_quota("bkt", 100, std::nullopt);

    // Overwrite growing an object from 30 to 80 bytes: 50 more, 110 in all.
    util::StringInputStream grow(std::string(80, 'c'));
    try {
        storage().put_object("bkt", "a", grow);
        FAIL() << "write was allowed";
    } catch (const QuotaExceededError& e) {
        EXPECT_STREQ(e.what(), "Quota exceeded: adding 50 bytes would result in 110 bytes, exceeding limit of 100 bytes");
        EXPECT_EQ(e.quota.max_bytes, 100u);
        EXPECT_EQ(e.usage.bytes, 60u);
        EXPECT_EQ(e.usage.objects, 2u);
    }
    // After the refusal, the old 30-byte body is still in place and the temporary folder holds
    // nothing.
    EXPECT_EQ(read(root_ / "bkt/a"), std::string(30, 'a'));
    EXPECT_TRUE(fs::is_empty(root_ / ".harlix.sys/tmp"));

    // A shrinking overwrite adds nothing; enforce_quota false skips the check.
    util::StringInputStream shrink("small");
    EXPECT_NO_THROW(storage().put_object("bkt", "a", shrink));
    util::StringInputStream big(std::string(500, 'd'));
    // With enforce_quota false the 500 bytes go in, so usage becomes 5 + 30 + 500 = 535 bytes.
    // That is the figure in the next message.
    EXPECT_NO_THROW(storage().put_object("bkt", "c", big, {.enforce_quota = false}));

    // A bucket already over its limit refuses even a write that adds nothing.
    storage().set_bucket_quota("bkt", 0, std::nullopt);
    // 535 bytes is already over a limit of 0, so even a 0-byte write is refused. The check
    // compares the total after the write, not the amount added.
    EXPECT_EQ(storage_error_of([&] { put("bkt", "d", ""); }),
              "Quota exceeded: adding 0 bytes would result in 535 bytes, exceeding limit of 0 bytes");
}

// A byte limit of 0 refuses a single byte, since 0 + 1 > 0. Empty objects pass the byte check and
// are held back only by max_objects.
TEST_F(BucketConfigTest, ZeroByteLimitRefusesEveryByteAndEmptyObjectsOnlyByCount) {
    storage().create_bucket("zero");
    storage().set_bucket_quota("zero", 0, 2);
    EXPECT_EQ(storage_error_of([&] { put("zero", "a", "x"); }),
              "Quota exceeded: adding 1 bytes would result in 1 bytes, exceeding limit of 0 bytes");
    EXPECT_NO_THROW(put("zero", "a", ""));
    EXPECT_NO_THROW(put("zero", "b", ""));  // exactly at the object limit
    EXPECT_NO_THROW(put("zero", "a", ""));  // an overwrite adds no object
    // A third distinct key would make 3 objects against a limit of 2, and the refused object is
    // never created on disk.
    EXPECT_EQ(storage_error_of([&] { put("zero", "c", ""); }),
              "Quota exceeded: adding 1 objects would result in 3 objects, exceeding limit of 2 objects");
    EXPECT_FALSE(fs::exists(root_ / "zero/c"));
}

// With versioning on, the second put archives the first body. The archived version counts in both
// totals: 40 + 40 = 80 bytes and 2 objects, so one more object exceeds the limit of 2.
TEST_F(BucketConfigTest, ArchivedVersionsFillTheQuota) {
    storage().set_bucket_versioning("bkt", true);
    put("bkt", "a", std::string(40, 'a'));
    put("bkt", "a", std::string(40, 'b'));  // one object of 40 bytes, one archived version of 40
    storage().set_bucket_quota("bkt", 1000, 2);
    QuotaCheck check = storage().check_quota("bkt", 0, 1);
    ASSERT_TRUE(check.usage.has_value());
    EXPECT_EQ(check.usage->bytes, 80u);
    EXPECT_EQ(check.usage->objects, 2u);
    // version_count and version_bytes show the archived part separately; the totals above already
    // include it.
    EXPECT_EQ(check.usage->version_count, 1u);
    EXPECT_EQ(check.usage->version_bytes, 40u);
    EXPECT_EQ(check.message, "Quota exceeded: adding 1 objects would result in 3 objects, exceeding limit of 2 objects");
}

// Tags go into the object's sidecar next to its metadata. The metadata holds the user entries plus
// __etag__ (the body's MD5) and __size__, both as strings. Object tags are kept exactly as given,
// unlike bucket tags, so " spaced " is not trimmed.
TEST_F(BucketConfigTest, ObjectTagsLiveInTheSidecar) {
    put("bkt", "dir/a", "body", Metadata{{"m", "1"}});
    const std::string etag = util::md5_hex("body");
    storage().set_object_tags("bkt", "dir/a", std::vector<Tag>{{"k", "v"}, {" spaced ", ""}});
    EXPECT_EQ(storage().get_object_tags("bkt", "dir/a"), (std::vector<Tag>{{"k", "v"}, {" spaced ", ""}}));
    EXPECT_EQ(read(sidecar("dir/a")), R"({"metadata": {"__etag__": ")" + etag +
                                          R"(", "__size__": "4", "m": "1"}, "tags": [{"Key": "k", "Value": "v"}, )"
                                          R"({"Key": " spaced ", "Value": ""}]})");
    // The listing reports the same MD5 ETag after the tags were written.
    EXPECT_EQ(storage().list_objects_all("bkt").at(0).etag, etag);

    storage().delete_object_tags("bkt", "dir/a");
    EXPECT_TRUE(storage().get_object_tags("bkt", "dir/a").empty());
    // Deleting the tags keeps the metadata: three entries, m plus __etag__ and __size__.
    EXPECT_EQ(storage().get_object_metadata("bkt", "dir/a").size(), 3u);

    // A later write of the object replaces the sidecar and so drops the tags.
    storage().set_object_tags("bkt", "dir/a", std::vector<Tag>{{"k", "v"}});
    put("bkt", "dir/a", "new body");
    EXPECT_TRUE(storage().get_object_tags("bkt", "dir/a").empty());
}

// An object written directly to disk has no sidecar. Setting tags creates one that holds only
// tags. Setting an empty list then deletes that sidecar and the emptied folders above it, stopping
// at meta.
TEST_F(BucketConfigTest, EmptyTagsOnASidecarHoldingOnlyTagsDeleteIt) {
    write(root_ / "bkt/x/y/z", "placed without a sidecar");
    storage().set_object_tags("bkt", "x/y/z", std::vector<Tag>{{"k", "v"}});
    EXPECT_EQ(read(sidecar("x/y/z")), R"({"tags": [{"Key": "k", "Value": "v"}]})");
    storage().set_object_tags("bkt", "x/y/z", std::vector<Tag>{});
    EXPECT_FALSE(fs::exists(sidecar("x/y/z")));
    EXPECT_FALSE(fs::exists(root_ / ".harlix.sys/buckets/bkt/meta/x"));  // emptied parents go too
    EXPECT_TRUE(fs::exists(root_ / ".harlix.sys/buckets/bkt/meta"));

    // The legacy sidecar is read when no current one exists; the change goes to the current one.
    write(root_ / "bkt/.meta/x/y/z.meta.json", R"({"metadata": {"old": "1"}, "tags": [{"Key": "legacy", "Value": "1"}]})");
    // The legacy sidecar sits in a .meta folder inside the bucket's own folder.
    EXPECT_EQ(storage().get_object_tags("bkt", "x/y/z"), (std::vector<Tag>{{"legacy", "1"}}));
    storage().set_object_tags("bkt", "x/y/z", std::vector<Tag>{{"new", "2"}});
    // The new sidecar keeps the legacy metadata and replaces only the tags.
    EXPECT_EQ(read(sidecar("x/y/z")), R"({"metadata": {"old": "1"}, "tags": [{"Key": "new", "Value": "2"}]})");
}

// Every bucket operation fails with the same message for a missing bucket, whether it reads, sets
// or checks the quota. This holds even with an invalid argument such as -1, so the bucket lookup
// comes first. No configuration folder is created for the missing bucket.
TEST_F(BucketConfigTest, MissingBucketOrObject) {
    const std::vector<std::function<void()>> bucket_ops = {
        [&] { storage().is_versioning_enabled("nope"); },
        [&] { storage().set_bucket_versioning("nope", true); },
        [&] { storage().get_bucket_tags("nope"); },
        [&] { storage().set_bucket_tags("nope", std::nullopt); },
        [&] { storage().get_bucket_cors("nope"); },
        [&] { storage().set_bucket_cors("nope", std::nullopt); },
        [&] { storage().get_bucket_encryption("nope"); },
        [&] { storage().set_bucket_encryption("nope", std::nullopt); },
        [&] { storage().get_bucket_lifecycle("nope"); },
        [&] { storage().set_bucket_lifecycle("nope", std::nullopt); },
        [&] { storage().get_bucket_quota("nope"); },
        [&] { storage().set_bucket_quota("nope", -1, std::nullopt); },
        [&] { storage().check_quota("nope"); },
        [&] { storage().get_object_tags("nope", "a"); },
        [&] { storage().set_object_tags("nope", "a", std::nullopt); },
    };
    for (std::size_t i = 0; i < bucket_ops.size(); ++i)
        EXPECT_EQ(storage_error_of(bucket_ops[i]), "Bucket does not exist") << i;
    EXPECT_FALSE(fs::exists(root_ / ".harlix.sys/buckets/nope"));

    // A key naming a folder that holds another object, like "dir", counts as a missing object, the
    // same as a key with no file.
    write(root_ / "bkt/dir/inner", "x");
    for (const char* key : {"missing", "dir"}) {
        EXPECT_EQ(storage_error_of([&] { storage().get_object_tags("bkt", key); }), "Object does not exist");
        EXPECT_EQ(storage_error_of([&] { storage().set_object_tags("bkt", key, std::vector<Tag>{{"k", "v"}}); }),
                  "Object does not exist");
    }
}

// One reader parses the document in a loop while four threads each set their own member 150 times.
// A torn write would show up as text that fails to parse. After the joins, each member must hold
// its setter's final value, so no setter's change may be overwritten by another's.
TEST_F(BucketConfigTest, ConcurrentSettersOfOneBucketKeepEveryChangeAndReadersNeverSeeHalfADocument) {
    constexpr int rounds = 150;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            auto text = util::read_file(config());
            // A missing file is not counted; only text that is present but does not parse counts
            // as torn.
            if (text && util::Json::parse(*text, nullptr, false).is_discarded()) ++torn;
        }
    });
    std::vector<std::thread> setters;
    setters.emplace_back([&] {
        // The last round is r = 149, which is odd, so versioning ends up false.
        for (int r = 0; r < rounds; ++r) storage().set_bucket_versioning("bkt", r % 2 == 0);
    });
    setters.emplace_back([&] {
        for (int r = 0; r < rounds; ++r) storage().set_bucket_tags("bkt", std::vector<Tag>{{"round", std::to_string(r)}});
    });
    setters.emplace_back([&] {
        for (int r = 0; r < rounds; ++r) storage().set_bucket_quota("bkt", r, std::nullopt);
    });
    setters.emplace_back([&] {
        for (int r = 0; r < rounds; ++r)
            storage().set_bucket_cors("bkt", util::Json::array({util::Json{{"ID", std::to_string(r)}}}));
    });
    for (auto& t : setters) t.join();
    done = true;
    reader.join();

    EXPECT_EQ(torn, 0);
    // The last change of every setter survived the others.
    EXPECT_FALSE(storage().is_versioning_enabled("bkt"));
    EXPECT_EQ(storage().get_bucket_tags("bkt"), (std::vector<Tag>{{"round", std::to_string(rounds - 1)}}));
    // The quota setter's last round sets max_bytes to 149.
    EXPECT_EQ(storage().get_bucket_quota("bkt").max_bytes, static_cast<std::uint64_t>(rounds - 1));
    EXPECT_EQ(storage().get_bucket_cors("bkt")[0]["ID"], std::to_string(rounds - 1));
}
