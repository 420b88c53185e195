// Multipart uploads: manifest, parts, completion, abort and their failures.
#include <cstring>
#include <regex>

#include "storage_fixture.hpp"
#include "util/json.hpp"

using namespace harlix;
using namespace harlix::storage;
using namespace harlix::storage::testing;

namespace {

// Lists every entry, hidden ones included, sorted so the result can be compared with a fixed
// vector.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

class MultipartTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        storage().create_bucket("bkt");
    }
    // Returns the ETag that the store reports for the part.
    std::string upload(const std::string& id, std::int64_t number, const std::string& body) {
        util::StringInputStream in(body);
        return storage().upload_multipart_part("bkt", id, number, in);
    }
    fs::path upload_dir(const std::string& id) { return root_ / ".harlix.sys/multipart/bkt" / id; }
    // Returns the message of the storage error thrown by a completion, as `storage_error_of`
    // produces it.
    std::string error_of_complete(const std::string& id, const std::vector<CompletedPart>& parts) {
        return storage_error_of([&] { storage().complete_multipart_upload("bkt", id, parts); });
    }
};

TEST_F(MultipartTest, InitiateWritesTheManifest) {
    // The bucket is given as "BKT" but the manifest is found under "bkt", so bucket names resolve
    // case-insensitively here. The key " colour " is trimmed to "colour", and the whitespace-only
    // key "  " is dropped.
    std::string id = storage().initiate_multipart_upload("BKT", "dir/obj", Metadata{{" colour ", "red"}, {"  ", "x"}});
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
    std::string manifest = read(upload_dir(id) / "manifest.json");
    std::smatch m;
    // The manifest is matched exactly: key order, spacing, empty parts, and a UTC created_at with
    // optional microseconds.
    ASSERT_TRUE(std::regex_match(
        manifest, m,
        std::regex(R"re(\{"upload_id": "([0-9a-f]{32})", "object_key": "dir/obj", "metadata": \{"colour": "red"\}, )re"
                   R"re("parts": \{\}, "created_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z"\})re")))
        << manifest;
    EXPECT_EQ(m[1], id);

    std::string bare = storage().initiate_multipart_upload("bkt", "x", Metadata{{" ", "dropped"}});
    // When every metadata key is dropped, the manifest stores null rather than an empty object.
    EXPECT_NE(read(upload_dir(bare) / "manifest.json").find(R"("metadata": null)"), std::string::npos);

    EXPECT_EQ(storage_error_of([&] { storage().initiate_multipart_upload("nope", "x"); }), "Bucket does not exist");
    EXPECT_EQ(storage_error_of([&] { storage().initiate_multipart_upload("bkt", "a/../b"); }),
              "Object key contains parent directory references");
}

TEST_F(MultipartTest, CompletionAssemblesTheListedPartsInNumberOrder) {
    std::string id = storage().initiate_multipart_upload("bkt", "dir/obj", Metadata{{"colour", "red"}});
    // Part 1 is large enough to be copied by the kernel and hashed by a second thread, after
    // part 3 went through a buffer and was hashed on the way.
    std::string p1(5 << 20, '\0');
    // A 5 MiB pattern whose i / 4093 term shifts the sequence, so blocks at different offsets do
    // not repeat each other.
    for (std::size_t i = 0; i < p1.size(); ++i) p1[i] = static_cast<char>('a' + (i * 31 + i / 4093) % 26);
    p1 += "end of one";
    const std::string p2 = "part two", p3 = "part three";
    EXPECT_EQ(upload(id, 1, p1), util::md5_hex(p1));
    EXPECT_EQ(upload(id, 2, p2), util::md5_hex(p2));
    EXPECT_EQ(upload(id, 3, p3), util::md5_hex(p3));
    // After three uploads the directory holds only the lock file, the manifest and one file per
    // part, with no temporary leftovers.
    EXPECT_EQ(names_in(upload_dir(id)), (std::vector<std::string>{".manifest.lock", "manifest.json", "part-00001.part",
                                                                  "part-00002.part", "part-00003.part"}));
    util::Json manifest = util::read_storage_json(upload_dir(id) / "manifest.json");
    // Each record keeps the part's ETag, its size ("part two" is 8 bytes) and the file name that
    // completion reads.
    EXPECT_EQ(manifest["parts"]["2"],
              util::Json::parse(R"({"etag": ")" + util::md5_hex(p2) + R"(", "size": 8, "filename": "part-00002.part"})"));

    auto parts = storage().list_multipart_parts("bkt", id);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].part_number, 1);
    EXPECT_EQ(parts[0].size, p1.size());
    EXPECT_EQ(parts[2].etag, util::md5_hex(p3));
    EXPECT_GT(parts[1].last_modified.time_since_epoch().count(), 0);

    // Listed as {3, 1}, the parts are assembled as 1 then 3, and the unlisted part 2 is dropped.
    ObjectMeta meta = storage().complete_multipart_upload("bkt", id, {{3, ""}, {1, ""}});
    EXPECT_EQ(read(root_ / "bkt/dir/obj"), p1 + p3);  // part 2 was not listed
    EXPECT_EQ(meta.key, "dir/obj");
    EXPECT_EQ(meta.size, p1.size() + p3.size());
    EXPECT_EQ(meta.etag, util::md5_hex(p1 + p3));  // the plain digest of the whole object
    EXPECT_EQ(meta.metadata, (Metadata{{"colour", "red"}}));
    EXPECT_FALSE(fs::exists(upload_dir(id)));
    // The sidecar holds the caller's metadata only, so listings show the fallback ETag.
    EXPECT_EQ(read(root_ / ".harlix.sys/buckets/bkt/meta/dir/obj.meta.json"), R"({"metadata": {"colour": "red"}})");
    ObjectMeta listed = storage().list_objects_all("bkt").at(0);
    // The fallback is the size, a dash, and the modification time in seconds. Here the size is (5
    // << 20) + 10 + 10 = 5242900 bytes.
    EXPECT_EQ(listed.etag, std::to_string(meta.size) + "-" +
                               std::to_string(std::chrono::system_clock::to_time_t(meta.last_modified)));
    storage().wait_for_background_work();  // the listing's ETag index is written in the background
    // The tmp directory is empty, so neither the assembly nor the background index work left a
    // file behind.
    EXPECT_TRUE(fs::is_empty(root_ / ".harlix.sys/tmp"));
}

// Parts larger than the blocks they are hashed in, one listed twice: the ETag is the digest of
// exactly the bytes assembled.
TEST_F(MultipartTest, CompletionDigestCoversLargePartsInTheirAssembledOrder) {
    std::string id = storage().initiate_multipart_upload("bkt", "big");
    // The sizes are 3 MiB + 5 and 1 MiB.
    std::string a(3 * 1024 * 1024 + 5, '\0'), b(1024 * 1024, '\0');
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 13 % 251);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 % 241);
    upload(id, 1, a);
    upload(id, 2, b);
    // The list {2, 1, 2} sorts to 1, 2, 2, so the object is a + b + b and its size is a + 2b.
    ObjectMeta meta = storage().complete_multipart_upload("bkt", id, {{2, ""}, {1, ""}, {2, ""}});
    EXPECT_EQ(meta.size, a.size() + 2 * b.size());
    EXPECT_EQ(read(root_ / "bkt/big"), a + b + b);
    EXPECT_EQ(meta.etag, util::md5_hex(a + b + b));
}

// The completion's digest goes on from the hash of its first part as that part was uploaded: a
// part uploaded again, with other bytes of the same size, must not be taken for the one before.
TEST_F(MultipartTest, CompletionDigestFollowsAFirstPartUploadedAgain) {
    // Runs once with a small part and once with a 5 MiB part. The before and after bodies have the
    // same size, so size alone cannot tell them apart.
    for (std::size_t size : {std::size_t{1000}, std::size_t{5} << 20}) {
        std::string id = storage().initiate_multipart_upload("bkt", "again");
        const std::string before(size, 'b'), after(size, 'a'), second = "second part";
        upload(id, 1, before);
        upload(id, 2, second);
        upload(id, 1, after);
        ObjectMeta meta = storage().complete_multipart_upload("bkt", id, {{1, ""}, {2, ""}});
        EXPECT_EQ(read(root_ / "bkt/again"), after + second);
        EXPECT_EQ(meta.etag, util::md5_hex(after + second)) << size;
    }
}

// The parts were hashed in the background before the completion came; what the completion lists
// and what was uploaded since decide which of that work still applies.
TEST_F(MultipartTest, CompletionDigestAfterTheBackgroundHashedTheParts) {
    auto pattern = [](std::size_t size, int seed) {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed) * 17 + i / 997) & 0xff);
        return s;
    };
    // b and b2 are both 1 MiB and differ only by seed, so only their content tells them apart.
    const std::string a = pattern((2u << 20) + 3, 1), b = pattern(1u << 20, 2), c = pattern(777, 3), b2 = pattern(1u << 20, 4);
    struct Case {
        std::string name;
        std::vector<CompletedPart> listed;
        bool replace_b;  // part 2 uploaded again, same size, after the background hashed it
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"all", {{1, ""}, {2, ""}, {3, ""}}, false, a + b + c},
        {"part 2 again", {{1, ""}, {2, ""}, {3, ""}}, true, a + b2 + c},
        {"without part 2", {{1, ""}, {3, ""}}, false, a + c},
        {"part 1 twice", {{1, ""}, {1, ""}, {2, ""}}, false, a + a + b},
        {"from part 2", {{2, ""}, {3, ""}}, false, b + c},
    };
    for (const auto& k : cases) {
        std::string id = storage().initiate_multipart_upload("bkt", "bg");
        upload(id, 1, a);
        upload(id, 2, b);
        upload(id, 3, c);
        // Waiting here lets background hashing of all three parts finish before the completion, so
        // the completion must decide which of those results still apply.
        storage().wait_for_background_work();
        if (k.replace_b) {
            upload(id, 2, b2);
            storage().wait_for_background_work();
        }
        // Each case starts a fresh upload on the same key "bg". The expected bodies follow number
        // order with repeats kept; for example, "part 1 twice" gives a + a + b.
        ObjectMeta meta = storage().complete_multipart_upload("bkt", id, k.listed);
        EXPECT_EQ(meta.etag, util::md5_hex(k.expected)) << k.name;
        EXPECT_EQ(read(root_ / "bkt/bg"), k.expected) << k.name;
    }
}

TEST_F(MultipartTest, EtagsInTheCompletionList) {
    struct Case {
        std::string supplied;
        bool accepted;
    };
    const std::string body = "some part";
    const std::string etag = util::md5_hex(body);
    std::string upper = etag;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Empty, quoted, whitespace-padded and extra-quoted forms of the ETag are accepted. Uppercase
    // hex and another body's digest are refused, so the comparison is case-sensitive once quotes
    // and whitespace are stripped.
    const std::vector<Case> cases = {
        {"", true}, {"\"" + etag + "\"", true}, {"  " + etag + "\t", true}, {"\"\"" + etag + "\"", true},
        {upper, false}, {"\"" + upper + "\"", false}, {util::md5_hex("other"), false},
    };
    for (const auto& c : cases) {
        std::string id = storage().initiate_multipart_upload("bkt", "k");
        upload(id, 4, body);
        if (c.accepted) {
            EXPECT_NO_THROW(storage().complete_multipart_upload("bkt", id, {{4, c.supplied}})) << c.supplied;
        } else {
            EXPECT_EQ(error_of_complete(id, {{4, c.supplied}}), "ETag mismatch for part 4") << c.supplied;
            // A refused completion leaves the upload open, so the caller can retry with a
            // corrected list.
            EXPECT_TRUE(fs::exists(upload_dir(id)));  // still open
        }
    }
}

TEST_F(MultipartTest, CompletionRefusals) {
    std::string id = storage().initiate_multipart_upload("bkt", "k");
    // With no parts uploaded yet, this error is reported before the listed part is looked up.
    EXPECT_EQ(error_of_complete(id, {{1, ""}}), "No uploaded parts found");
    upload(id, 1, "one");
    upload(id, 2, "two");
    struct Case {
        std::string upload_id;
        std::vector<CompletedPart> parts;
        std::string message;
    };
    const std::vector<Case> cases = {
        {id, {}, "parts list required"},
        {"0123456789abcdef0123456789abcdef", {{1, ""}}, "Multipart upload not found"},
        {id, {{1, ""}, {std::nullopt, ""}}, "Each part must include part_number"},
        {id, {{0, ""}}, "part numbers must be >= 1"},
        {id, {{1, ""}, {5, ""}}, "Part 5 missing from upload"},
        {id, {{2, ""}, {1, util::md5_hex("two")}}, "ETag mismatch for part 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of_complete(c.upload_id, c.parts), c.message);
    // None of the refusals created the object.
    EXPECT_FALSE(fs::exists(root_ / "bkt/k"));
    // Still open: a corrected list completes it.
    storage().complete_multipart_upload("bkt", id, {{2, ""}, {1, ""}});
    EXPECT_EQ(read(root_ / "bkt/k"), "onetwo");
}

TEST_F(MultipartTest, APartListedTwiceIsAssembledTwice) {
    std::string id = storage().initiate_multipart_upload("bkt", "k");
    upload(id, 1, "ab");
    upload(id, 2, "-");
    storage().complete_multipart_upload("bkt", id, {{1, ""}, {2, ""}, {1, ""}});
    EXPECT_EQ(read(root_ / "bkt/k"), "abab-");  // sorted by number, the repeat kept
}

TEST_F(MultipartTest, PartUploadRules) {
    std::string id = storage().initiate_multipart_upload("bkt", "k");
    // Both zero and negative numbers are refused before the upload id is looked up.
    EXPECT_EQ(storage_error_of([&] { upload(id, 0, "x"); }), "part_number must be >= 1");
    EXPECT_EQ(storage_error_of([&] { upload(id, -3, "x"); }), "part_number must be >= 1");
    EXPECT_EQ(storage_error_of([&] { upload("0123456789abcdef0123456789abcdef", 1, "x"); }), "Multipart upload not found");

    // File names: at least five digits, longer numbers in full.
    upload(id, 7, "seven");
    // 123456 has more than five digits, so its file name carries the number in full.
    upload(id, 123456, "big");
    EXPECT_TRUE(fs::exists(upload_dir(id) / "part-00007.part"));
    EXPECT_TRUE(fs::exists(upload_dir(id) / "part-123456.part"));

    // The same number again replaces file and record together.
    upload(id, 7, "seven again");
    auto parts = storage().list_multipart_parts("bkt", id);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].etag, util::md5_hex("seven again"));
    EXPECT_EQ(read(upload_dir(id) / "part-00007.part"), "seven again");

    // A body that fails leaves the earlier part and record, and no temporary file.
    FailingStream failing("half");
    // The stream throws partway through the body. The earlier part 7 stays as both file and
    // record, and the upload directory gains no temporary file.
    EXPECT_THROW(storage().upload_multipart_part("bkt", id, 7, failing), std::runtime_error);
    EXPECT_EQ(read(upload_dir(id) / "part-00007.part"), "seven again");
    EXPECT_EQ(storage().list_multipart_parts("bkt", id)[0].etag, util::md5_hex("seven again"));
    EXPECT_EQ(names_in(upload_dir(id)),
              (std::vector<std::string>{".manifest.lock", "manifest.json", "part-00007.part", "part-123456.part"}));
}

TEST_F(MultipartTest, MalformedManifest) {
    std::string id = storage().initiate_multipart_upload("bkt", "k");
    upload(id, 1, "one");
    // A truncated manifest must fail uploads, completion and listing alike, with one message.
    write(upload_dir(id) / "manifest.json", "{\"parts\": ");
    EXPECT_EQ(storage_error_of([&] { upload(id, 2, "two"); }), "Multipart manifest unreadable");
    EXPECT_EQ(error_of_complete(id, {{1, ""}}), "Multipart manifest unreadable");
    EXPECT_EQ(storage_error_of([&] { storage().list_multipart_parts("bkt", id); }), "Multipart manifest unreadable");
    // The refused upload of part 2 wrote no part file.
    EXPECT_EQ(names_in(upload_dir(id)), (std::vector<std::string>{".manifest.lock", "manifest.json", "part-00001.part"}));

    fs::remove(upload_dir(id) / "manifest.json");
    // Without its manifest, the upload counts as not found even though its directory and part file
    // remain.
    EXPECT_EQ(error_of_complete(id, {{1, ""}}), "Multipart upload not found");
    EXPECT_EQ(storage_error_of([&] { storage().list_multipart_parts("bkt", id); }), "Multipart upload not found");
}

TEST_F(MultipartTest, AMissingPartFileFailsCompletionAndLeavesTheObject) {
    put("bkt", "k", "existing", Metadata{{"a", "b"}});
    // The sidecar is captured so that the failed completion can be shown to leave it byte for
    // byte.
    const std::string sidecar = read(root_ / ".harlix.sys/buckets/bkt/meta/k.meta.json");
    std::string id = storage().initiate_multipart_upload("bkt", "k");
    upload(id, 1, "one");
    upload(id, 2, "two");
    fs::remove(upload_dir(id) / "part-00002.part");

    EXPECT_EQ(storage().list_multipart_parts("bkt", id).size(), 1u);  // records without a file are skipped
    EXPECT_EQ(error_of_complete(id, {{1, ""}, {2, ""}}), "Missing part file part-00002.part");
    EXPECT_EQ(read(root_ / "bkt/k"), "existing");
    EXPECT_EQ(read(root_ / ".harlix.sys/buckets/bkt/meta/k.meta.json"), sidecar);
    // The failed assembly left nothing in tmp.
    EXPECT_TRUE(fs::is_empty(root_ / ".harlix.sys/tmp"));

    // A record naming a file outside the upload directory finds nothing there.
    util::Json manifest = util::read_storage_json(upload_dir(id) / "manifest.json");
    // A part record whose file name climbs out of the upload directory is reported as missing, so
    // the existing object is never read as a part.
    manifest["parts"]["1"]["filename"] = "../../../bkt/k";
    write(upload_dir(id) / "manifest.json", util::to_storage_json(manifest));
    EXPECT_EQ(error_of_complete(id, {{1, ""}}), "Missing part file ../../../bkt/k");
}

TEST_F(MultipartTest, AbortRemovesTheUploadAndUnknownUploadsAreNoError) {
    std::string id = storage().initiate_multipart_upload("bkt", "k");
    upload(id, 1, "one");
    storage().abort_multipart_upload("bkt", id);
    EXPECT_FALSE(fs::exists(upload_dir(id)));
    // Aborting an upload that no longer exists is not an error.
    EXPECT_NO_THROW(storage().abort_multipart_upload("bkt", id));
    EXPECT_EQ(error_of_complete(id, {{1, ""}}), "Multipart upload not found");
    EXPECT_EQ(storage_error_of([&] { upload(id, 2, "late"); }), "Multipart upload not found");
    EXPECT_FALSE(fs::exists(upload_dir(id)));  // a late part does not bring the directory back
}

TEST_F(MultipartTest, UploadIdsThatAreNotPlainNamesFindNothing) {
    std::string other = storage().initiate_multipart_upload("bkt", "k");
    // Empty, dot and dot-dot names, path separators of both kinds and embedded NUL bytes must
    // resolve to no upload, and abort must quietly do nothing.
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "../bkt", "a/b", "a\\b",
                                                          std::string("..\0", 3), std::string(".\0x", 3)}) {
        EXPECT_NO_THROW(storage().abort_multipart_upload("bkt", id));
        EXPECT_EQ(storage_error_of([&] { upload(id, 1, "x"); }), "Multipart upload not found");
        EXPECT_EQ(error_of_complete(id, {{1, ""}}), "Multipart upload not found");
        EXPECT_EQ(storage_error_of([&] { storage().list_multipart_parts("bkt", id); }), "Multipart upload not found");
    }
    EXPECT_TRUE(fs::exists(upload_dir(other) / "manifest.json"));  // nothing above an upload was touched
}

TEST_F(MultipartTest, LegacyUploadsAreServedFromTheBucketDirectory) {
    // An upload stored under the bucket's own ".multipart" directory instead of the system area.
    const fs::path legacy = root_ / "bkt/.multipart/0123456789abcdef0123456789abcdef";
    write(legacy / "manifest.json",
          R"({"upload_id": "0123456789abcdef0123456789abcdef", "object_key": "old", "metadata": null, "parts": {}, "created_at": "2024-01-01T00:00:00Z"})");
    const std::string id = "0123456789abcdef0123456789abcdef";
    upload(id, 1, "legacy part");
    EXPECT_TRUE(fs::exists(legacy / "part-00001.part"));
    EXPECT_EQ(storage().list_multipart_parts("bkt", id).size(), 1u);
    // An open upload in the legacy location still blocks deletion of the bucket.
    EXPECT_EQ(storage_error_of([&] { storage().delete_bucket("bkt"); }), "Bucket has active multipart uploads");
    storage().complete_multipart_upload("bkt", id, {{1, ""}});
    EXPECT_EQ(read(root_ / "bkt/old"), "legacy part");
    // Completion removes the legacy upload directory too.
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_FALSE(fs::exists(root_ / ".harlix.sys/buckets/bkt/meta/old.meta.json"));  // no metadata: no sidecar
}

TEST_F(MultipartTest, CompletionOntoAnExistingKeyArchivesItWhenVersioningIsOn) {
    storage().set_bucket_versioning("bkt", true);
    put("bkt", "k", "before");
    std::string id = storage().initiate_multipart_upload("bkt", "k");
    upload(id, 1, "after");
    storage().complete_multipart_upload("bkt", id, {{1, ""}});
    auto versions = storage().list_object_versions("bkt", "k");
    ASSERT_EQ(versions.size(), 1u);
    // The archived version records the reason "overwrite" and the ETag of the replaced content
    // "before".
    EXPECT_EQ(versions[0].reason, "overwrite");
    EXPECT_EQ(versions[0].etag, util::md5_hex("before"));
    EXPECT_EQ(read(root_ / "bkt/k"), "after");
}

TEST_F(MultipartTest, QuotaRefusalChangesNothingAndLeavesTheUploadOpen) {
    // Ten bytes are stored and the quota is 20 bytes.
    put("bkt", "k", std::string(10, 'x'));
    storage().set_bucket_quota("bkt", 20, std::nullopt);
    std::string id = storage().initiate_multipart_upload("bkt", "k");
    upload(id, 1, std::string(15, 'a'));
    upload(id, 2, std::string(10, 'b'));
    try {
        storage().complete_multipart_upload("bkt", id, {{1, ""}, {2, ""}});
        FAIL() << "completion was allowed";
    } catch (const QuotaExceededError& e) {
        // The new object of 15 + 10 = 25 bytes replaces 10, so usage would grow by 15 to 25, over
        // the limit of 20. The reported usage is the 10 bytes stored before.
        EXPECT_STREQ(e.what(), "Quota exceeded: adding 15 bytes would result in 25 bytes, exceeding limit of 20 bytes");
        EXPECT_EQ(e.usage.bytes, 10u);
    }
    EXPECT_EQ(read(root_ / "bkt/k"), std::string(10, 'x'));
    // Both parts are still recorded, so the upload remains open after the refusal.
    EXPECT_EQ(storage().list_multipart_parts("bkt", id).size(), 2u);
    // Part 1 alone replaces 10 bytes with 15: 5 more, 15 in all.
    EXPECT_NO_THROW(storage().complete_multipart_upload("bkt", id, {{1, ""}}));
    id = storage().initiate_multipart_upload("bkt", "k2");
    upload(id, 1, std::string(15, 'a'));
    // Usage is now 15, so another 15 bytes would reach 30, over the limit. This completion is
    // allowed only because quota enforcement is turned off.
    EXPECT_NO_THROW(storage().complete_multipart_upload("bkt", id, {{1, ""}}, /*enforce_quota=*/false));
}

// An assembly large enough to go to the disk with direct I/O, from parts whose sizes are not
// multiples of the disk's block, gives the parts' bytes in order, no padding, and their MD5.
TEST_F(MultipartTest, LargeCompletionGivesThePartsBytesExactly) {
    std::string id = storage().initiate_multipart_upload("bkt", "big");
    std::vector<std::string> parts;
    std::string whole;
    // Parts of 33 MiB, 31 MiB + 4097 bytes and 4102 bytes. The last two sizes are not multiples of
    // 4096.
    for (std::size_t size : {std::size_t{33} << 20, (std::size_t{31} << 20) + 4097, std::size_t{4095} + 7}) {
        std::string part(size, '\0');
        for (std::size_t i = 0; i < size; ++i) part[i] = static_cast<char>((i * 131 + parts.size() * 17 + i / 4096) & 0xff);
        upload(id, static_cast<std::int64_t>(parts.size() + 1), part);
        whole += part;
        parts.push_back(std::move(part));
    }
    ObjectMeta meta = storage().complete_multipart_upload("bkt", id, {{1, ""}, {2, ""}, {3, ""}});
    EXPECT_EQ(meta.size, whole.size());
    EXPECT_EQ(meta.etag, util::md5_hex(whole));
    EXPECT_EQ(fs::file_size(root_ / "bkt" / "big"), whole.size());
    // On failure, `EXPECT_TRUE` reports only false, instead of printing two strings of about 64
    // MiB as `EXPECT_EQ` would.
    EXPECT_TRUE(util::read_file(root_ / "bkt" / "big") == whole);
}
