/*
 * Exercises ObjectStorage through the StorageTest fixture, checking both what its calls return and
 * the exact files they leave on disk. Objects live under root_/<bucket>/<key>, while sidecar
 * metadata, archived versions, multipart state and temporary files sit under root_/.harlix.sys.
 * Older layouts (.meta, .versions and .multipart inside a bucket) are still read or cleaned up.
 * Many tests plant files directly with write() to set up state as a crash, an older layout or
 * another process would leave it, then assert on the tree afterwards.
 */
#include <cstring>
#include <sys/stat.h>

#include "storage/names.hpp"
#include "storage/temp_file.hpp"
#include "storage_fixture.hpp"

using namespace harlix;
using namespace harlix::storage;
using namespace harlix::storage::testing;

namespace {

// Counts only the direct entries of dir. A directory that does not exist counts as empty, so the
// check holds whether or not anything was ever created there.
std::size_t count_entries(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

// Constructing the fixture's storage must already have laid out the system tree that the other
// tests write sidecars, temporary files and multipart state into.
TEST_F(StorageTest, ConstructionCreatesTheSystemTree) {
    for (const char* dir : {".harlix.sys", ".harlix.sys/buckets", ".harlix.sys/multipart", ".harlix.sys/tmp"})
        EXPECT_TRUE(fs::is_directory(root_ / dir)) << dir;
}

// Constructing a second ObjectStorage on the same root runs the sweep of the temporary area. The
// abandoned .tmp file goes, the one a live TempFile still holds stays, and notes.txt stays because
// its name is not of the temporary form.
TEST_F(StorageTest, StartupSweepRemovesAbandonedTemporaryFilesButNotLiveOnes) {
    // One file left by a crashed writer (nobody holds its lock), one being written right now.
    write(root_ / ".harlix.sys/tmp/0123456789abcdef0123456789abcdef.tmp", "half an upload");
    // Must stay in scope until after the second storage is built, or its file would no longer
    // count as live.
    TempFile live = TempFile::create(root_ / ".harlix.sys/tmp");
    write(root_ / ".harlix.sys/tmp/notes.txt", "not ours");

    ObjectStorage second(root_, {.durable = false});  // the other process starting up

    EXPECT_FALSE(fs::exists(root_ / ".harlix.sys/tmp/0123456789abcdef0123456789abcdef.tmp"));
    EXPECT_TRUE(fs::exists(live.path()));
    EXPECT_TRUE(fs::exists(root_ / ".harlix.sys/tmp/notes.txt"));
}

// create_bucket applies both name rules: MyBucket falls only to the creation rule, while xn--abc
// and 1234.1.1.1 pass the creation rule and fall only to the general one.
TEST_F(StorageTest, BucketCreationListingAndCaseInsensitiveLookup) {
    EXPECT_EQ(storage_error_of([&] { storage().create_bucket("MyBucket"); }),
              "Bucket name must consist of lowercase letters, numbers, periods, and hyphens, and must start and "
              "end with a letter or number");
    EXPECT_EQ(storage_error_of([&] { storage().create_bucket("xn--abc"); }), "Bucket name cannot start with 'xn--'");
    EXPECT_EQ(storage_error_of([&] { storage().create_bucket("1234.1.1.1"); }),
              "Bucket name cannot be formatted like an IP address");

    storage().create_bucket("mybucket");
    storage().create_bucket("alpha");
    EXPECT_TRUE(fs::is_directory(root_ / ".harlix.sys/buckets/mybucket"));
    EXPECT_THROW(storage().create_bucket("mybucket"), BucketExistsError);
    write(root_ / "iam.json", "{}");  // files in the root are not buckets
    // Any entry already at that name in the root blocks a new bucket, even a plain file, though
    // the file is not listed as a bucket afterwards.
    EXPECT_THROW(storage().create_bucket("iam.json"), BucketExistsError);

    // Lookups fold case, so MyBucket finds mybucket, and a put through MyBucket lands in the
    // lowercase folder.
    EXPECT_TRUE(storage().bucket_exists("MyBucket"));
    EXPECT_FALSE(storage().bucket_exists("other"));
    put("MyBucket", "k", "v");
    EXPECT_EQ(read(root_ / "mybucket/k"), "v");

    // Listed in name order; iam.json is absent, so only the two bucket directories are counted.
    auto buckets = storage().list_buckets();
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0].name, "alpha");
    EXPECT_EQ(buckets[1].name, "mybucket");
}

TEST_F(StorageTest, PutWritesObjectAndSidecarExactly) {
    storage().create_bucket("photos");
    Metadata meta{{"content-type", "image/jpeg"}, {"  ", "dropped"}, {" __size__ ", "caller"}, {"note", "caf\xc3\xa9"}};
    ObjectMeta result = put("photos", "2024/a.jpg", "hello", meta);

    EXPECT_EQ(result.key, "2024/a.jpg");
    EXPECT_EQ(result.size, 5u);
    EXPECT_EQ(result.etag, "5d41402abc4b2a76b9719d911017c592");
    ASSERT_TRUE(result.metadata);
    EXPECT_EQ(*result.metadata, meta);  // the caller's map, unchanged
    EXPECT_EQ(read(root_ / "photos/2024/a.jpg"), "hello");
    EXPECT_EQ(read(root_ / ".harlix.sys/buckets/photos/meta/2024/a.jpg.meta.json"),
              R"({"metadata": {"__etag__": "5d41402abc4b2a76b9719d911017c592", "__size__": "caller", )"
              R"("content-type": "image/jpeg", "note": "caf\u00e9"}})");

    // Reading back reverses the escape, giving the UTF-8 bytes of the value again.
    Metadata read_back = storage().get_object_metadata("photos", "2024/a.jpg");
    EXPECT_EQ(*read_back.find("__etag__"), "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(*read_back.find("note"), "caf\xc3\xa9");
    // The body is written into the temporary area and moved into place, so a successful put leaves
    // that area empty.
    EXPECT_EQ(count_entries(root_ / ".harlix.sys/tmp"), 0u);

    // Without caller metadata the object still has a sidecar, with the reserved entries only.
    EXPECT_FALSE(put("photos", "plain", "").metadata);
    EXPECT_EQ(read(root_ / ".harlix.sys/buckets/photos/meta/plain.meta.json"),
              R"({"metadata": {"__etag__": "d41d8cd98f00b204e9800998ecf8427e", "__size__": "0"}})");
}

// The durable option must leave the same content at the same path as the default one.
TEST_F(StorageTest, DurablePutAlsoWorks) {
    ObjectStorage durable(root_, {.durable = true});
    durable.create_bucket("b01");
    util::StringInputStream in("data");
    durable.put_object("b01", "x/y", in);
    EXPECT_EQ(read(durable.get_object_path("b01", "x/y")), "data");
}

// Each body byte depends on its index and on the size, so different sizes never share content, and
// the pattern has no short period that could hide a misplaced block. Both stores write the same
// key in turn, each overwriting the last. compute_etag then reads the file back from disk as a
// check independent of the digest taken while streaming.
TEST_F(StorageTest, LargeBodyStreamsInBlocksWithTheRightDigest) {
    // Below and above the size from which a second thread computes the hash, past a few
    // writeback steps, and past the writeback the writer lets run ahead before it waits, flushed
    // or not.
    ObjectStorage durable(root_, {.durable = true});
    // Both stores share root_, so the bucket made through storage() is visible to durable too.
    storage().create_bucket("big");
    for (std::size_t size : {std::size_t(3 << 20) + 17, std::size_t(4 << 20), std::size_t(19 << 20) + 5,
                             std::size_t(73 << 20) + 3}) {
        for (ObjectStorage* store : {&storage(), &durable}) {
            std::string body(size, '\0');
            for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 13 + size);
            util::StringInputStream in(body);
            ObjectMeta meta = store->put_object("big", "blob", in);
            EXPECT_EQ(meta.size, body.size());
            EXPECT_EQ(meta.etag, util::md5_hex(body)) << size;
            EXPECT_EQ(read(store->get_object_path("big", "blob")), body) << size;
            EXPECT_EQ(storage().compute_etag(storage().get_object_path("big", "blob")), util::md5_hex(body));
        }
    }
}

TEST_F(StorageTest, PutIntoMissingBucketFails) {
    // With valid names, a missing bucket is reported with its own message.
    EXPECT_EQ(storage_error_of([&] { put("nobucket", "k", "v"); }), "Bucket does not exist");
    // The name rules come first.
    EXPECT_EQ(storage_error_of([&] { put("nobucket", "../k", "v"); }), "Object key contains parent directory references");
    EXPECT_EQ(storage_error_of([&] { put("no", "k", "v"); }), "Bucket name must be between 3 and 63 characters");
}

// A key's parent directories are created on put and removed on delete once empty, up to but not
// including the bucket folder. The sidecar tree under meta is pruned the same way. Metadata of a
// deleted key reads as empty rather than failing.
TEST_F(StorageTest, NestedKeyDirectoriesAreCreatedAndRemovedAgain) {
    storage().create_bucket("bkt");
    put("bkt", "a/b/c", "x", Metadata{{"k", "v"}});
    EXPECT_TRUE(fs::is_directory(root_ / "bkt/a/b"));
    storage().delete_object("bkt", "a/b/c");
    EXPECT_FALSE(fs::exists(root_ / "bkt/a"));
    EXPECT_TRUE(fs::is_directory(root_ / "bkt"));
    EXPECT_FALSE(fs::exists(root_ / ".harlix.sys/buckets/bkt/meta/a"));
    EXPECT_TRUE(storage().get_object_metadata("bkt", "a/b/c").empty());

    // Directories that still hold other keys stay.
    put("bkt", "a/b/c", "x");
    put("bkt", "a/d", "y");
    // Only a/b becomes empty here; a still holds d, so pruning stops there.
    storage().delete_object("bkt", "a/b/c");
    EXPECT_FALSE(fs::exists(root_ / "bkt/a/b"));
    EXPECT_EQ(read(root_ / "bkt/a/d"), "y");
}

// Every miss reads as Object not found: a plain miss, a directory, a path running below a file,
// and a missing bucket alike. Metadata for a missing object is empty, deleting a missing object or
// bucket is silent, and the bucket part of a path folds case.
TEST_F(StorageTest, ReadingMissingThings) {
    storage().create_bucket("bkt");
    put("bkt", "dir/file", "x");
    EXPECT_EQ(storage_error_of([&] { storage().get_object_path("bkt", "nope"); }), "Object not found");
    EXPECT_EQ(storage_error_of([&] { storage().get_object_path("bkt", "dir"); }), "Object not found");
    EXPECT_EQ(storage_error_of([&] { storage().get_object_path("bkt", "dir/file/x"); }), "Object not found");
    EXPECT_EQ(storage_error_of([&] { storage().get_object_path("missing", "k"); }), "Object not found");
    EXPECT_TRUE(storage().get_object_metadata("missing", "k").empty());
    EXPECT_NO_THROW(storage().delete_object("bkt", "nope"));
    EXPECT_NO_THROW(storage().delete_object("missing", "nope"));
    EXPECT_EQ(storage().get_object_path("BKT", "dir/file"), root_ / "bkt/dir/file");
    // open_object hands back the open descriptor, which the stream takes over.
    util::FileInputStream in(storage().open_object("bkt", "dir/file"));
    EXPECT_EQ(in.read_all(), "x");
}

// open_object_for_read returns the open file, its stat status and the metadata together. Three
// keys are checked: one with a new sidecar, one with only a legacy .meta sidecar, and one with
// none. For each, every part must match what the separate calls give.
TEST_F(StorageTest, OpeningForAReadGivesTheFileItsStatusAndTheSameMetadata) {
    storage().create_bucket("bkt");
    put("bkt", "dir/new", "content", Metadata{{"owner", "ann"}});
    write(root_ / "bkt/old", "legacy");
    write(root_ / "bkt/.meta/old.meta.json", R"({"metadata": {"owner": "bob"}})");
    write(root_ / "bkt/bare", "no sidecar");
    for (const std::string key : {"dir/new", "old", "bare"}) {
        SCOPED_TRACE(key);
        OpenedObject opened = storage().open_object_for_read("bkt", key);
        EXPECT_EQ(opened.metadata, storage().get_object_metadata("bkt", key));
        EXPECT_EQ(static_cast<std::uintmax_t>(opened.status.st_size), fs::file_size(root_ / "bkt" / key));
        util::FileInputStream in(std::move(opened.file));
        EXPECT_EQ(in.read_all(), read(root_ / "bkt" / key));
    }
    // The legacy sidecar is the one read here, since old has no sidecar under the system tree.
    EXPECT_EQ(*storage().open_object_for_read("bkt", "old").metadata.find("owner"), "bob");
    for (const char* key : {"nope", "dir", "dir/new/x"})
        EXPECT_EQ(storage_error_of([&] { storage().open_object_for_read("bkt", key); }), "Object not found") << key;
    EXPECT_EQ(storage_error_of([&] { storage().open_object_for_read("missing", "k"); }), "Object not found");
}

// A sidecar that is not valid JSON, or whose metadata is not an object, reads as no metadata
// instead of raising an error. The next put writes a fresh sidecar over it, here with a size of
// one byte.
TEST_F(StorageTest, MalformedSidecarReadsAsNoMetadataAndIsReplacedOnWrite) {
    storage().create_bucket("bkt");
    put("bkt", "k", "x");
    write(root_ / ".harlix.sys/buckets/bkt/meta/k.meta.json", "{broken");
    EXPECT_TRUE(storage().get_object_metadata("bkt", "k").empty());
    write(root_ / ".harlix.sys/buckets/bkt/meta/k.meta.json", R"({"metadata": [1]})");
    EXPECT_TRUE(storage().get_object_metadata("bkt", "k").empty());
    put("bkt", "k", "y");
    EXPECT_EQ(*storage().get_object_metadata("bkt", "k").find("__size__"), "1");
}

// With no sidecar under the system tree, the legacy one inside the bucket is read. Deleting the
// object prunes the legacy sidecar's empty folders as well as the object's.
TEST_F(StorageTest, LegacySidecarIsReadWhenNoNewOneExistsAndDeletedWithTheObject) {
    storage().create_bucket("bkt");
    write(root_ / "bkt/docs/a.txt", "abc");
    write(root_ / "bkt/.meta/docs/a.txt.meta.json", R"({"metadata": {"owner": "ann"}})");
    Metadata meta = storage().get_object_metadata("bkt", "docs/a.txt");
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(*meta.find("owner"), "ann");

    storage().delete_object("bkt", "docs/a.txt");
    EXPECT_FALSE(fs::exists(root_ / "bkt/.meta/docs"));
    EXPECT_TRUE(fs::is_directory(root_ / "bkt/.meta"));  // the legacy folder itself stays
    EXPECT_FALSE(fs::exists(root_ / "bkt/docs"));
}

// A put writes a whole new sidecar rather than merging into the old one.
TEST_F(StorageTest, OverwriteReplacesContentAndSidecarTogether) {
    storage().create_bucket("bkt");
    put("bkt", "k", "old", Metadata{{"v", "1"}});
    write(root_ / ".harlix.sys/buckets/bkt/meta/k.meta.json",
          R"({"metadata": {"v": "1"}, "tags": [{"Key": "a", "Value": "b"}]})");
    put("bkt", "k", "newer", Metadata{{"v", "2"}});
    EXPECT_EQ(read(root_ / "bkt/k"), "newer");
    // The whole sidecar is replaced, so the tags of the previous object are gone.
    EXPECT_EQ(read(root_ / ".harlix.sys/buckets/bkt/meta/k.meta.json"),
              R"({"metadata": {"__etag__": ")" + util::md5_hex("newer") + R"(", "__size__": "5", "v": "2"}})");
}

// A stream that fails partway makes put_object throw its std::runtime_error. The previous object
// and sidecar stay byte for byte, and the temporary area is left empty.
TEST_F(StorageTest, FailedUploadLeavesPreviousObjectAndNoTraces) {
    storage().create_bucket("bkt");
    put("bkt", "k", "previous", Metadata{{"v", "1"}});
    std::string sidecar_before = read(root_ / ".harlix.sys/buckets/bkt/meta/k.meta.json");

    FailingStream failing("part!");
    EXPECT_THROW(storage().put_object("bkt", "k", failing), std::runtime_error);
    EXPECT_EQ(read(root_ / "bkt/k"), "previous");
    EXPECT_EQ(read(root_ / ".harlix.sys/buckets/bkt/meta/k.meta.json"), sidecar_before);
    EXPECT_EQ(count_entries(root_ / ".harlix.sys/tmp"), 0u);

    // A failed write of a new nested key leaves no directories behind either.
    FailingStream failing2("part!");
    // Directories made for the new key are removed again when the write fails.
    EXPECT_THROW(storage().put_object("bkt", "new/deep/key", failing2), std::runtime_error);
    EXPECT_FALSE(fs::exists(root_ / "bkt/new"));
    EXPECT_FALSE(fs::exists(root_ / ".harlix.sys/buckets/bkt/meta/new"));
}

// A key naming an existing directory, or running below an existing file at any depth, is refused
// before anything is written.
TEST_F(StorageTest, KeyCannotReplaceADirectoryOrGoBelowAnObject) {
    storage().create_bucket("bkt");
    put("bkt", "a/b", "child");
    put("bkt", "file", "parent");

    EXPECT_EQ(storage_error_of([&] { put("bkt", "a", "x"); }), "Object key conflicts with existing keys below it");
    EXPECT_EQ(storage_error_of([&] { put("bkt", "file/x", "x"); }),
              "Object key conflicts with an existing object at a parent path");
    EXPECT_EQ(storage_error_of([&] { put("bkt", "file/x/y", "x"); }),
              "Object key conflicts with an existing object at a parent path");

    // Nothing was written: objects, sidecars and the temporary area are as before.
    EXPECT_EQ(read(root_ / "bkt/a/b"), "child");
    EXPECT_EQ(read(root_ / "bkt/file"), "parent");
    EXPECT_FALSE(fs::exists(root_ / ".harlix.sys/buckets/bkt/meta/a.meta.json"));
    EXPECT_FALSE(fs::exists(root_ / ".harlix.sys/buckets/bkt/meta/file"));
    EXPECT_EQ(count_entries(root_ / ".harlix.sys/tmp"), 0u);
}

// Purging removes the object, both sidecars, and the version files kept directly under the key's
// folder in either versions area. Files in a subfolder belong to a longer key such as p/a/longer
// and stay. The legacy versions folder is removed once it is empty.
TEST_F(StorageTest, PurgeRemovesObjectSidecarsAndArchivedVersions) {
    storage().create_bucket("bkt");
    put("bkt", "p/a", "x", Metadata{{"k", "v"}});
    const fs::path versions = root_ / ".harlix.sys/buckets/bkt/versions";
    write(versions / "p/a/20250301T091542123456Z-1a2b3c4d.bin", "old");
    write(versions / "p/a/20250301T091542123456Z-1a2b3c4d.json", "{}");
    write(versions / "p/a/longer/v.bin", "versions of the key p/a/longer stay");
    write(root_ / "bkt/.versions/p/a/legacy.bin", "old");
    write(root_ / "bkt/.versions/p/a/legacy.json", "{}");
    write(root_ / "bkt/.meta/p/a.meta.json", "{}");

    storage().purge_object("bkt", "p/a");

    EXPECT_FALSE(fs::exists(root_ / "bkt/p"));
    EXPECT_FALSE(fs::exists(root_ / ".harlix.sys/buckets/bkt/meta/p"));
    EXPECT_FALSE(fs::exists(root_ / "bkt/.meta/p"));
    EXPECT_FALSE(fs::exists(versions / "p/a/20250301T091542123456Z-1a2b3c4d.bin"));
    EXPECT_FALSE(fs::exists(versions / "p/a/20250301T091542123456Z-1a2b3c4d.json"));
    EXPECT_TRUE(fs::exists(versions / "p/a/longer/v.bin"));
    EXPECT_FALSE(fs::exists(root_ / "bkt/.versions/p/a"));  // emptied, so removed

    // Without an object the sidecars and versions go all the same; a missing bucket is no error.
    write(versions / "gone/v.bin", "old");
    write(root_ / ".harlix.sys/buckets/bkt/meta/gone.meta.json", "{}");
    storage().purge_object("bkt", "gone");
    EXPECT_FALSE(fs::exists(versions / "gone"));
    EXPECT_FALSE(fs::exists(root_ / ".harlix.sys/buckets/bkt/meta/gone.meta.json"));
    // A missing bucket is silent and is not created.
    EXPECT_NO_THROW(storage().purge_object("nobucket", "k"));
    EXPECT_FALSE(fs::exists(root_ / "nobucket"));
}

// delete_bucket checks in order that the bucket exists, holds no objects, has no archived versions
// in either versions area, and has no multipart uploads in either multipart area. Each blocker is
// cleared before the next is planted, so every message is reached in turn.
TEST_F(StorageTest, DeleteBucketChecksInOrderAndRemovesEverything) {
    EXPECT_EQ(storage_error_of([&] { storage().delete_bucket("nobucket"); }), "Bucket does not exist");

    storage().create_bucket("bkt");
    put("bkt", "a/b", "x");
    EXPECT_EQ(storage_error_of([&] { storage().delete_bucket("bkt"); }), "Bucket not empty");
    storage().delete_object("bkt", "a/b");

    write(root_ / ".harlix.sys/buckets/bkt/versions/a/b/v1.bin", "old");
    EXPECT_EQ(storage_error_of([&] { storage().delete_bucket("bkt"); }), "Bucket contains archived object versions");
    fs::remove_all(root_ / ".harlix.sys/buckets/bkt/versions");
    write(root_ / "bkt/.versions/a/v1.bin", "old");
    EXPECT_EQ(storage_error_of([&] { storage().delete_bucket("bkt"); }), "Bucket contains archived object versions");
    fs::remove_all(root_ / "bkt/.versions");

    write(root_ / ".harlix.sys/multipart/bkt/upload1/manifest.json", "{}");
    EXPECT_EQ(storage_error_of([&] { storage().delete_bucket("bkt"); }), "Bucket has active multipart uploads");
    fs::remove_all(root_ / ".harlix.sys/multipart/bkt/upload1");
    write(root_ / "bkt/.multipart/upload2/part-00001.part", "p");
    EXPECT_EQ(storage_error_of([&] { storage().delete_bucket("bkt"); }), "Bucket has active multipart uploads");
    fs::remove_all(root_ / "bkt/.multipart");

    // Legacy metadata and empty folders do not keep a bucket alive.
    write(root_ / "bkt/.meta/old.meta.json", "{}");
    fs::create_directories(root_ / "bkt/empty/dir");
    // The name folds case, and the bucket folder and its system folders all go.
    storage().delete_bucket("BKT");
    EXPECT_FALSE(fs::exists(root_ / "bkt"));
    EXPECT_FALSE(fs::exists(root_ / ".harlix.sys/buckets/bkt"));
    EXPECT_FALSE(fs::exists(root_ / ".harlix.sys/multipart/bkt"));
    EXPECT_FALSE(storage().bucket_exists("bkt"));
}

// compute_etag hashes any file path, even one outside the storage root, and a missing file
// surfaces as std::system_error.
TEST_F(StorageTest, ComputeEtagReadsTheFile) {
    write(base_ / "f", "hello world");
    EXPECT_EQ(storage().compute_etag(base_ / "f"), "5eb63bbbe01eeed093cb22bb8f5acdc3");
    EXPECT_THROW(storage().compute_etag(base_ / "missing"), std::system_error);
}
