// Archived versions: archiving on overwrite and delete, listing, restore and the orphan survey.
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>

#include "storage_fixture.hpp"
#include "util/json.hpp"

using namespace harlix;
using namespace harlix::storage;
using namespace harlix::storage::testing;

namespace {

// Only the shape of a version id is checked: eight digits, T, twelve digits, Z, a hyphen and eight
// lowercase hex digits.
const std::regex VERSION_ID(R"(\d{8}T\d{12}Z-[0-9a-f]{8})");
// Archiving time in ISO 8601 UTC form, with an optional fraction of exactly six digits.
const std::regex ARCHIVED_AT(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)");

// Sets a file's modification time to a fixed instant in the past (whole seconds + nanoseconds).
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
    // utimensat takes the access time first and the modification time second; both get the same
    // instant, and flag 0 follows a symbolic link at the path.
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The result of stat is not checked, so a missing file gives a zeroed timespec rather than a
// failure.
struct timespec mtime_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

// Keeps the permission, setuid, setgid and sticky bits, so the result compares with a plain octal
// mode such as 0640.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

class VersionsTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        storage().create_bucket("bkt");
    }
    // A key's slashes become directories, so the versions of docs/a.txt live under
    // .../versions/docs/a.txt.
    fs::path versions_dir(const std::string& key) { return root_ / ".harlix.sys/buckets/bkt/versions" / key; }
    fs::path object(const std::string& key) { return root_ / "bkt" / key; }
    // The sidecar name is the full key with .meta.json appended, kept apart from the bucket's own
    // directory.
    fs::path sidecar(const std::string& key) { return root_ / ".harlix.sys/buckets/bkt/meta" / (key + ".meta.json"); }
};

TEST_F(VersionsTest, AnOverwriteThatBreaksOffArchivesNothing) {
    storage().set_bucket_versioning("bkt", true);
    put("bkt", "k", "current");
    // FailingStream hands over its first bytes and then throws; the put must pass that exception
    // on without replacing "current" or archiving it.
    FailingStream broken("new content, then the client is gone");
    EXPECT_THROW(storage().put_object("bkt", "k", broken), std::runtime_error);
    EXPECT_EQ(read(object("k")), "current");
    EXPECT_TRUE(storage().list_object_versions("bkt", "k").empty());
}

TEST_F(VersionsTest, ThreeWritesLeaveTwoVersionsNewestFirstWithExactRecords) {
    storage().set_bucket_versioning("bkt", true);
    // Only the first write carries user metadata, which its archived record must keep beside the
    // reserved __etag__ and __size__ entries.
    put("bkt", "docs/a.txt", "first", Metadata{{"colour", "red"}});
    put("bkt", "docs/a.txt", "second!");
    put("bkt", "docs/a.txt", "third");

    auto versions = storage().list_object_versions("bkt", "docs/a.txt");
    // Three writes give two versions: each overwrite archives what it replaces, and "third" stays
    // current.
    ASSERT_EQ(versions.size(), 2u);
    // Newest first: the third write archived "second!" after the second write had archived
    // "first".
    EXPECT_EQ(versions[0].etag, util::md5_hex("second!"));
    EXPECT_EQ(versions[1].etag, util::md5_hex("first"));
    for (const auto& v : versions) {
        EXPECT_EQ(v.reason, "overwrite");
        EXPECT_EQ(v.key, "docs/a.txt");
        EXPECT_TRUE(std::regex_match(v.version_id, VERSION_ID)) << v.version_id;
        EXPECT_TRUE(std::regex_match(v.archived_at, ARCHIVED_AT)) << v.archived_at;
        // Each version's body sits as <version_id>.bin next to its record; the etag tells which
        // content to expect.
        EXPECT_EQ(read(versions_dir("docs/a.txt") / (v.version_id + ".bin")),
                  v.etag == util::md5_hex("first") ? "first" : "second!");
    }
    // Archiving times share one fixed format, so string order here is time order.
    EXPECT_GT(versions[0].archived_at, versions[1].archived_at);
    // "first" is 5 bytes, the size of the archived body and not of the current one.
    EXPECT_EQ(versions[1].size, 5u);
    EXPECT_EQ(versions[1].metadata,
              (Metadata{{"__etag__", util::md5_hex("first")}, {"__size__", "5"}, {"colour", "red"}}));
    EXPECT_TRUE(versions[0].record.contains("version_id"));

    // The record on disk: one line, members in their fixed order.
    const auto& v = versions[1];
    // The record must match byte for byte: one line, members in a fixed order, metadata kept as
    // stored.
    EXPECT_EQ(read(versions_dir("docs/a.txt") / (v.version_id + ".json")),
              "{\"version_id\": \"" + v.version_id + "\", \"key\": \"docs/a.txt\", \"size\": 5, \"archived_at\": \"" +
                  v.archived_at + "\", \"etag\": \"" + util::md5_hex("first") +
                  "\", \"metadata\": {\"__etag__\": \"" + util::md5_hex("first") +
                  "\", \"__size__\": \"5\", \"colour\": \"red\"}, \"reason\": \"overwrite\"}");
    EXPECT_EQ(read(object("docs/a.txt")), "third");
    // No temporary file survives the three writes.
    EXPECT_TRUE(fs::is_empty(root_ / ".harlix.sys/tmp"));
}

TEST_F(VersionsTest, ArchivedCopyKeepsModificationTimeAndPermissionBits) {
    storage().set_bucket_versioning("bkt", true);
    put("bkt", "a", "old content");
    // Mode and modification time are changed on the current object before it is overwritten, so
    // the archive can be checked to carry them over.
    ASSERT_EQ(::chmod(object("a").c_str(), 0640), 0);
    // A nonzero nanosecond part shows that the copy keeps sub-second precision and not just whole
    // seconds.
    set_mtime(object("a"), 1'600'000'000, 123'456'789);
    put("bkt", "a", "new");

    auto versions = storage().list_object_versions("bkt", "a");
    ASSERT_EQ(versions.size(), 1u);
    fs::path bin = versions_dir("a") / (versions[0].version_id + ".bin");
    EXPECT_EQ(mode_of(bin), 0640u);
    EXPECT_EQ(mtime_of(bin).tv_sec, 1'600'000'000);
    EXPECT_EQ(mtime_of(bin).tv_nsec, 123'456'789);
}

TEST_F(VersionsTest, NothingIsArchivedWhileVersioningIsOffAndExistingVersionsStay) {
    put("bkt", "a", "one");
    put("bkt", "a", "two");
    // With versioning off, two writes leave no versions directory at all.
    EXPECT_FALSE(fs::exists(versions_dir("a")));
    storage().set_bucket_versioning("bkt", true);
    // Only this overwrite, which replaces "two", is archived.
    put("bkt", "a", "three");
    storage().set_bucket_versioning("bkt", false);
    put("bkt", "a", "four");
    storage().delete_object("bkt", "a");
    // With versioning off again, neither the overwrite with "four" nor the delete archives
    // anything, and the single existing version stays.
    EXPECT_EQ(storage().list_object_versions("bkt", "a").size(), 1u);
}

TEST_F(VersionsTest, DeleteArchivesAndTheKeyBecomesOrphaned) {
    storage().set_bucket_versioning("bkt", true);
    put("bkt", "photos/a.jpg", "jpeg bytes");
    put("bkt", "photos/kept.jpg", "v1");
    put("bkt", "photos/kept.jpg", "v2");  // has a version but still exists: not orphaned
    // With versioning on, the delete archives the body with reason "delete", leaving a key that
    // has versions but no current object.
    storage().delete_object("bkt", "photos/a.jpg");

    auto versions = storage().list_object_versions("bkt", "photos/a.jpg");
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].reason, "delete");

    auto orphans = storage().list_orphaned_objects("bkt");
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].key, "photos/a.jpg");
    EXPECT_EQ(orphans[0].versions, 1u);
    // total_size sums the archived bodies: "jpeg bytes" is 10 bytes.
    EXPECT_EQ(orphans[0].total_size, 10u);
    EXPECT_EQ(orphans[0].latest.version_id, versions[0].version_id);
    EXPECT_EQ(orphans[0].latest.archived_at, versions[0].archived_at);
    EXPECT_EQ(orphans[0].latest.size, 10u);
    EXPECT_EQ(orphans[0].latest.reason, "delete");
}

// Records are written by hand into both places: the current one under
// .harlix.sys/buckets/bkt/versions and the legacy one under bkt/.versions.
TEST_F(VersionsTest, OrphanSurveyCountsBothLocationsWhileTheListingShowsOnlyTheCurrentOne) {
    const std::string current = R"({"version_id": "v-new", "key": "k", "size": 3, "archived_at": "2025-03-02T00:00:00Z", "reason": "delete"})";
    const std::string legacy = R"({"version_id": "v-old", "key": "k", "size": 4, "archived_at": "2025-03-01T00:00:00Z", "reason": "overwrite"})";
    write(versions_dir("k") / "v-new.json", current);
    write(versions_dir("k") / "v-new.bin", "new");
    write(root_ / "bkt/.versions/k/v-old.json", legacy);
    write(root_ / "bkt/.versions/k/v-old.bin", "oldd");
    write(root_ / "bkt/.versions/only-legacy/x.json", legacy);
    write(versions_dir("dir/has/longer") / "v.json", "{}");  // 'dir' holds longer keys only
    write(root_ / "bkt/dir/has/other", "a key below 'dir/has'");

    // For k the current location holds records, so the legacy v-old is left out of the listing;
    // only-legacy has nothing there, so its legacy record is listed.
    auto listed = storage().list_object_versions("bkt", "k");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].version_id, "v-new");
    ASSERT_EQ(storage().list_object_versions("bkt", "only-legacy").size(), 1u);  // no current location

    auto orphans = storage().list_orphaned_objects("bkt");
    // Orphans come sorted by key; dir/has/longer counts because nothing exists at
    // bkt/dir/has/longer.
    ASSERT_EQ(orphans.size(), 3u);
    EXPECT_EQ(orphans[0].key, "dir/has/longer");
    EXPECT_EQ(orphans[1].key, "k");
    // The survey adds both places for k: v-new (3 bytes) plus v-old (4 bytes) gives 2 versions and
    // 7 bytes, and the later archiving time makes v-new the latest.
    EXPECT_EQ(orphans[1].versions, 2u);
    EXPECT_EQ(orphans[1].total_size, 7u);
    EXPECT_EQ(orphans[1].latest.version_id, "v-new");
    EXPECT_EQ(orphans[2].key, "only-legacy");

    // A directory of longer keys standing at the key's path means the key is not orphaned.
    write(versions_dir("dir/has") / "v.json", "{}");
    // bkt/dir/has is a directory holding "other", so dir/has must not appear among the orphans.
    for (const auto& orphan : storage().list_orphaned_objects("bkt")) EXPECT_NE(orphan.key, "dir/has");
}

TEST_F(VersionsTest, UnreadableRecordsAreSkippedByTheListingAndCountedWithDefaultsByTheSurvey) {
    // The record is not valid JSON; its .bin next to it does not make it readable to the listing.
    write(versions_dir("k") / "20250301T000000000000Z-aaaaaaaa.json", "{not json");
    write(versions_dir("k") / "20250301T000000000000Z-aaaaaaaa.bin", "x");
    // Carries no version_id, so the listing must take it from the file name; its size of 2 is the
    // only size among the three records.
    write(versions_dir("k") / "listed.json", R"({"archived_at": "2025-01-01T00:00:00Z", "size": 2})");
    // Valid JSON but not an object, so the listing skips it as well.
    write(versions_dir("k") / "array.json", "[1, 2]");
    write(root_ / ".harlix.sys/buckets/bkt/versions/root-record.json", "{}");  // no key: ignored

    auto listed = storage().list_object_versions("bkt", "k");
    ASSERT_EQ(listed.size(), 1u);
    // The id taken from the file name is also written into the returned record.
    EXPECT_EQ(listed[0].version_id, "listed");  // from the file name
    EXPECT_EQ(listed[0].record["version_id"], "listed");

    auto orphans = storage().list_orphaned_objects("bkt");
    ASSERT_EQ(orphans.size(), 1u);
    // The survey counts all three records of k, broken ones included; only listed.json gives a
    // size, so the total is 2.
    EXPECT_EQ(orphans[0].versions, 3u);
    EXPECT_EQ(orphans[0].total_size, 2u);
    EXPECT_EQ(orphans[0].latest.version_id, "listed");  // the only one with an archiving time
}

TEST_F(VersionsTest, ArchivingTimeWithoutFractionSortsAsTheNewerOfTheSameSecond) {
    write(versions_dir("k") / "a.json", R"({"version_id": "with-fraction", "archived_at": "2025-03-01T09:15:42.500000Z"})");
    write(versions_dir("k") / "b.json", R"({"version_id": "whole-second", "archived_at": "2025-03-01T09:15:42Z"})");
    write(versions_dir("k") / "c.json", R"({"version_id": "no-time"})");
    auto listed = storage().list_object_versions("bkt", "k");
    ASSERT_EQ(listed.size(), 3u);
    // 09:15:42Z sorts above 09:15:42.500000Z, and a record with no archiving time sorts last.
    EXPECT_EQ(listed[0].version_id, "whole-second");
    EXPECT_EQ(listed[1].version_id, "with-fraction");
    EXPECT_EQ(listed[2].version_id, "no-time");
}

TEST_F(VersionsTest, RestoreOfADeletedObjectBringsBackContentMetadataAndTimeWithoutANewVersion) {
    storage().set_bucket_versioning("bkt", true);
    put("bkt", "p/a", "archived body", Metadata{{"colour", "blue"}});
    // Mode and modification time are set before the delete, so the restore can be checked to bring
    // them back from the archive.
    ASSERT_EQ(::chmod(object("p/a").c_str(), 0600), 0);
    set_mtime(object("p/a"), 1'500'000'000, 0);
    storage().delete_object("bkt", "p/a");
    ASSERT_FALSE(fs::exists(object("p/a")));
    // at(0) throws if the delete archived nothing, which would end the test here.
    const std::string vid = storage().list_object_versions("bkt", "p/a").at(0).version_id;

    ObjectMeta meta = storage().restore_object_version("bkt", "p/a", vid);
    EXPECT_EQ(read(object("p/a")), "archived body");
    EXPECT_EQ(meta.key, "p/a");
    // "archived body" is 13 bytes, and the restored etag is its MD5.
    EXPECT_EQ(meta.size, 13u);
    EXPECT_EQ(meta.etag, util::md5_hex("archived body"));
    // last_modified comes from the archived file's time, not from the moment of the restore.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(meta.last_modified), 1'500'000'000);
    EXPECT_EQ(mtime_of(object("p/a")).tv_sec, 1'500'000'000);
    EXPECT_EQ(mode_of(object("p/a")), 0600u);
    Metadata expected{{"__etag__", util::md5_hex("archived body")}, {"__size__", "13"}, {"colour", "blue"}};
    EXPECT_EQ(meta.metadata, expected);
    EXPECT_EQ(storage().get_object_metadata("bkt", "p/a"), expected);
    // The object did not exist when restored, so nothing was archived and the count stays at 1.
    EXPECT_EQ(storage().list_object_versions("bkt", "p/a").size(), 1u);  // nothing to archive: no new version
    // The restored version stays and can be restored again; listings see the object at once.
    EXPECT_EQ(storage().list_objects_all("bkt").size(), 1u);
    EXPECT_NO_THROW(storage().restore_object_version("bkt", "p/a", vid));
}

TEST_F(VersionsTest, RestoreOverAnExistingObjectArchivesItFirst) {
    storage().set_bucket_versioning("bkt", true);
    put("bkt", "a", "one");
    put("bkt", "a", "two");
    // Only "one" has been archived, so the single listed version is its copy.
    const std::string vid = storage().list_object_versions("bkt", "a").at(0).version_id;
    storage().restore_object_version("bkt", "a", vid);
    EXPECT_EQ(read(object("a")), "one");

    auto versions = storage().list_object_versions("bkt", "a");
    ASSERT_EQ(versions.size(), 2u);
    // Restoring over "two" archives it first with reason "restore-overwrite", and it lists as the
    // newest.
    EXPECT_EQ(versions[0].reason, "restore-overwrite");
    EXPECT_EQ(versions[0].etag, util::md5_hex("two"));
}

TEST_F(VersionsTest, RestoreWithAnUnreadableRecordRestoresContentWithoutMetadata) {
    put("bkt", "a", "current", Metadata{{"x", "y"}});
    write(versions_dir("a") / "v1.bin", "archived");
    // Versioning is off and the record cannot be parsed, while its .bin is in place.
    write(versions_dir("a") / "v1.json", "{broken");
    ObjectMeta meta = storage().restore_object_version("bkt", "a", "v1");
    EXPECT_EQ(read(object("a")), "archived");
    // With no readable record, the restore returns no metadata and removes the sidecar, so the
    // current object's x=y does not survive.
    EXPECT_FALSE(meta.metadata.has_value());
    EXPECT_FALSE(fs::exists(sidecar("a")));
    EXPECT_TRUE(storage().get_object_metadata("bkt", "a").empty());
}

TEST_F(VersionsTest, VersionsThatAreNotThereOrNotPlainNamesAreNotFound) {
    write(versions_dir("a") / "v1.bin", "archived");
    write(versions_dir("a") / "v1.json", "{}");
    write(versions_dir("a") / "no-bin.json", "{}");
    write(versions_dir("a") / "no-json.bin", "x");
    write(root_ / "bkt/.versions/a/legacy.bin", "x");  // the legacy location is not consulted
    write(root_ / "bkt/.versions/a/legacy.json", "{}");
    // These names exist so that an empty id would find a matching pair if it were accepted.
    write(versions_dir("a") / ".bin", "x");  // what an empty id would name
    write(versions_dir("a") / ".json", "{}");
    // Ids that lack one half of the pair, exist only in the legacy place, are empty, are dot
    // names, hold a separator or an embedded NUL (the length argument keeps the \0 that a C string
    // would cut) all report "Version not found".
    for (const std::string& id : std::vector<std::string>{"no-bin", "no-json", "legacy", "missing", "", ".", "..", "../a/v1", "x/y", "x\\y",
                           std::string("..\0", 3), std::string(".\0v1", 4)})
        EXPECT_EQ(storage_error_of([&] { storage().restore_object_version("bkt", "a", id); }), "Version not found")
            << id;
    // None of the refused restores created the object.
    EXPECT_FALSE(fs::exists(object("a")));
}

TEST_F(VersionsTest, FailedRestoreLeavesTheCurrentObjectUntouched) {
    put("bkt", "a", "current", Metadata{{"keep", "me"}});
    // The sidecar is read as text so the check after the failed restore can compare it byte for
    // byte.
    const std::string sidecar_before = read(sidecar("a"));
    write(versions_dir("a") / "v1.bin", "archived");
    write(versions_dir("a") / "v1.json", R"({"metadata": {"other": "1"}})");
    // No room for the copy: the temporary directory is not a directory.
    fs::remove_all(root_ / ".harlix.sys/tmp");
    write(root_ / ".harlix.sys/tmp", "in the way");

    // This failure comes out as std::system_error rather than as a StorageError.
    EXPECT_THROW(storage().restore_object_version("bkt", "a", "v1"), std::system_error);
    EXPECT_EQ(read(object("a")), "current");
    EXPECT_EQ(read(sidecar("a")), sidecar_before);
}

TEST_F(VersionsTest, MissingBucketAndKeyRulesComeFirst) {
    EXPECT_EQ(storage_error_of([&] { storage().list_object_versions("nope", "a"); }), "Bucket does not exist");
    EXPECT_EQ(storage_error_of([&] { storage().restore_object_version("nope", "a", "v"); }), "Bucket does not exist");
    EXPECT_EQ(storage_error_of([&] { storage().list_orphaned_objects("nope"); }), "Bucket does not exist");
    // The empty segment in "a//b" is refused before any lookup.
    EXPECT_EQ(storage_error_of([&] { storage().list_object_versions("bkt", "a//b"); }),
              "Object key contains invalid segments");
    // A bucket that exists but holds no versions gives empty results instead of an error.
    EXPECT_TRUE(storage().list_object_versions("bkt", "never-versioned").empty());
    EXPECT_TRUE(storage().list_orphaned_objects("bkt").empty());
}

TEST_F(VersionsTest, QuotaRefusalKeepsOnlyTheArchiveCopy) {
    storage().set_bucket_versioning("bkt", true);
    put("bkt", "a", std::string(40, 'x'), Metadata{{"m", "1"}});
    // A 100-byte limit, with the second limit left unset.
    storage().set_bucket_quota("bkt", 100, std::nullopt);
    const std::string sidecar_before = read(sidecar("a"));

    // 40 current + 40 archived + 60 more would pass 100.
    util::StringInputStream in(std::string(100, 'y'));
    // The 100-byte write would replace the 40-byte object, adding 60; usage is already 80 (40
    // current plus the 40-byte archive), so it would reach 140, past 100.
    try {
        storage().put_object("bkt", "a", in);
        FAIL() << "write was allowed";
    } catch (const QuotaExceededError& e) {
        EXPECT_STREQ(e.what(), "Quota exceeded: adding 60 bytes would result in 140 bytes, exceeding limit of 100 bytes");
        // Usage is reported as it stands before the write, already counting the archive copy.
        EXPECT_EQ(e.usage.bytes, 80u);
        EXPECT_EQ(e.usage.version_count, 1u);
        EXPECT_EQ(e.usage.version_bytes, 40u);
        EXPECT_EQ(e.quota.max_bytes, 100u);
    }
    EXPECT_EQ(read(object("a")), std::string(40, 'x'));
    EXPECT_EQ(read(sidecar("a")), sidecar_before);
    EXPECT_EQ(storage().list_object_versions("bkt", "a").size(), 1u);  // the copy made before the check
    // The refused body leaves no temporary file behind.
    EXPECT_TRUE(fs::is_empty(root_ / ".harlix.sys/tmp"));
}

TEST_F(VersionsTest, DurableStorageArchivesRestoresAndCompletesAlike) {
    // The flushing paths (data before rename, directories after) of every new writer.
    ObjectStorage durable(root_, {.durable = true});
    durable.set_bucket_versioning("bkt", true);
    util::StringInputStream one("one"), two("two");
    durable.put_object("bkt", "d/k", one);
    durable.put_object("bkt", "d/k", two);
    std::string id = durable.initiate_multipart_upload("bkt", "d/k");
    util::StringInputStream part("three");
    durable.upload_multipart_part("bkt", id, 1, part);
    // Completing the upload makes "three" current and archives "two", which gives the two versions
    // checked below.
    durable.complete_multipart_upload("bkt", id, {{1, ""}});
    auto versions = durable.list_object_versions("bkt", "d/k");
    ASSERT_EQ(versions.size(), 2u);
    // versions.back() is the oldest, the archive of "one".
    durable.restore_object_version("bkt", "d/k", versions.back().version_id);
    EXPECT_EQ(read(object("d/k")), "one");
    // The restore archived "three" before putting "one" back, so there are now three versions.
    EXPECT_EQ(durable.list_object_versions("bkt", "d/k").size(), 3u);
}
