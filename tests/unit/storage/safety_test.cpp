// Names and planted links must never lead an operation outside its bucket or into the system
// directory.
#include <sys/stat.h>
#include <unistd.h>

#include "storage/names.hpp"
#include "storage_fixture.hpp"
#include "util/encoding.hpp"

using namespace harlix;
using namespace harlix::storage;
using namespace harlix::storage::testing;

namespace {

// Every path below `dir`, for before/after comparisons.
std::vector<std::string> tree_of(const fs::path& dir) {
    // Paths are relative to dir and sorted, so two snapshots compare equal whenever the same
    // entries exist. The iterator does not descend through directory links, so a planted link
    // shows as one entry without its target's contents.
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Besides creating a bucket, this plants a secret file and a k.meta.json with a stolen entry
// outside the root, plus a config file under the system tree. An escaping write, read or metadata
// lookup would then change or reveal something the tests can see.
class SafetyTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        storage().create_bucket("bkt");
        outside_ = base_ / "outside";
        write(outside_ / "secret", "do not touch");
        write(outside_ / "k.meta.json", R"({"metadata": {"stolen": "yes"}})");
        write(root_ / ".harlix.sys/config/iam.json", "{\"users\": []}");
    }
    fs::path outside_;
};

TEST_F(SafetyTest, HostileKeysAreRefusedByEveryOperation) {
    // Decoded before use, so the storage receives the dotted path itself, not the escapes.
    const std::string percent_decoded = util::percent_decode("%2e%2e%2foutside%2fsecret").value();
    const std::string keys[] = {
        "../outside/secret", "a/../../outside/secret", "..", "a/..", "./x", "/etc/passwd", "\\etc\\passwd",
        percent_decoded, ".harlix.sys/config/iam.json", ".harlix.sys", ".meta/x", ".versions/x/y",
        ".multipart/u", "a//b", "a/./b", std::string("a\0/b", 4), "a\n/b",
    };
    auto before_root = tree_of(root_);
    auto before_outside = tree_of(outside_);
    // A non-empty message means a StorageError was thrown; other exceptions escape and fail the
    // test. Delete and purge must refuse these keys too, although they stay silent for keys that
    // are merely missing.
    for (const auto& key : keys) {
        SCOPED_TRACE("key: " + key);
        EXPECT_NE(storage_error_of([&] { put("bkt", key, "evil"); }), "");
        EXPECT_NE(storage_error_of([&] { storage().get_object_path("bkt", key); }), "");
        EXPECT_NE(storage_error_of([&] { storage().open_object("bkt", key); }), "");
        EXPECT_NE(storage_error_of([&] { storage().get_object_metadata("bkt", key); }), "");
        EXPECT_NE(storage_error_of([&] { storage().delete_object("bkt", key); }), "");
        EXPECT_NE(storage_error_of([&] { storage().purge_object("bkt", key); }), "");
    }
    // Identical trees show that no refused call created or removed anything.
    EXPECT_EQ(tree_of(root_), before_root);
    EXPECT_EQ(tree_of(outside_), before_outside);
}

TEST_F(SafetyTest, HostileBucketNamesAreRefusedByEveryOperation) {
    const std::string names[] = {"..", "../outside", ".harlix.sys", "a/b", "bkt/../..", "%2e%2e", ".", "",
                                 "bkt/", "/tmp", "bkt\\..\\.."};
    auto before_root = tree_of(root_);
    for (const auto& name : names) {
        SCOPED_TRACE("bucket: " + name);
        EXPECT_NE(storage_error_of([&] { storage().create_bucket(name); }), "");
        // bucket_exists throws for an invalid name instead of returning false.
        EXPECT_NE(storage_error_of([&] { storage().bucket_exists(name); }), "");
        EXPECT_NE(storage_error_of([&] { storage().delete_bucket(name); }), "");
        EXPECT_NE(storage_error_of([&] { put(name, "k", "evil"); }), "");
        EXPECT_NE(storage_error_of([&] { storage().get_object_path(name, "secret"); }), "");
        EXPECT_NE(storage_error_of([&] { storage().list_objects(name); }), "");
        EXPECT_NE(storage_error_of([&] { storage().bucket_stats(name); }), "");
        EXPECT_NE(storage_error_of([&] { storage().purge_object(name, "k"); }), "");
    }
    EXPECT_EQ(tree_of(root_), before_root);
    EXPECT_EQ(read(outside_ / "secret"), "do not touch");
}

TEST_F(SafetyTest, DoublyEncodedDotsAreAnOrdinaryNameInsideTheBucket) {
    // "%252e%252e" decodes once to the literal text "%2e%2e", which is just a name.
    std::string key = util::percent_decode("%252e%252e/x").value();
    // The key is stored under a literal folder named by the once-decoded text.
    put("bkt", key, "fine");
    EXPECT_EQ(read(root_ / "bkt/%2e%2e/x"), "fine");
}

// Writes through a directory link are refused with their own message. Reads, deletes, purges,
// metadata lookups, listing and stats treat whatever lies behind the link as absent.
TEST_F(SafetyTest, PlantedDirectoryLinkIsNeverFollowed) {
    fs::create_directories(root_ / "bkt/a");
    fs::create_directory_symlink(outside_, root_ / "bkt/link");
    fs::create_directory_symlink(outside_, root_ / "bkt/a/deeper");
    const std::string blocked = "Object key path is blocked by a symbolic link or special file";

    EXPECT_EQ(storage_error_of([&] { put("bkt", "link/new", "evil"); }), blocked);
    EXPECT_EQ(storage_error_of([&] { put("bkt", "a/deeper/secret", "evil"); }), blocked);
    EXPECT_EQ(storage_error_of([&] { storage().get_object_path("bkt", "link/secret"); }), "Object not found");
    EXPECT_EQ(storage_error_of([&] { storage().open_object("bkt", "a/deeper/secret"); }), "Object not found");
    storage().delete_object("bkt", "link/secret");
    storage().purge_object("bkt", "a/deeper/secret");
    EXPECT_TRUE(storage().get_object_metadata("bkt", "link/k").empty());

    put("bkt", "real", "x");
    EXPECT_EQ(storage().list_objects_all("bkt").size(), 1u);  // the link's target is not listed
    EXPECT_EQ(storage().bucket_stats("bkt").objects, 1u);
    storage().delete_object("bkt", "real");

    // The outside folder still holds exactly its two planted files.
    EXPECT_EQ(tree_of(outside_), (std::vector<std::string>{"k.meta.json", "secret"}));
    EXPECT_EQ(read(outside_ / "secret"), "do not touch");

    // A bucket holding nothing but links is empty; deleting it removes the links, not their targets.
    storage().delete_bucket("bkt");
    EXPECT_FALSE(fs::exists(root_ / "bkt"));
    EXPECT_EQ(read(outside_ / "secret"), "do not touch");
}

// A link to a file is not an object, and a delete leaves it in place. A put, however, replaces the
// link itself with a regular file, leaving the link's target unchanged.
TEST_F(SafetyTest, PlantedFileLinkIsNotAnObjectAndAWriteReplacesTheLinkItself) {
    fs::create_symlink(outside_ / "secret", root_ / "bkt/alias");
    EXPECT_EQ(storage_error_of([&] { storage().get_object_path("bkt", "alias"); }), "Object not found");
    storage().delete_object("bkt", "alias");
    EXPECT_TRUE(fs::is_symlink(root_ / "bkt/alias"));

    put("bkt", "alias", "new content");
    EXPECT_FALSE(fs::is_symlink(root_ / "bkt/alias"));
    EXPECT_EQ(read(root_ / "bkt/alias"), "new content");
    EXPECT_EQ(read(outside_ / "secret"), "do not touch");
}

// Although the outside folder holds a k.meta.json, a linked .meta folder is neither read nor
// pruned.
TEST_F(SafetyTest, PlantedLegacyMetaLinkIsNotRead) {
    fs::create_directory_symlink(outside_, root_ / "bkt/.meta");
    write(root_ / "bkt/k", "x");
    EXPECT_TRUE(storage().get_object_metadata("bkt", "k").empty());
    storage().delete_object("bkt", "k");
    EXPECT_EQ(tree_of(outside_), (std::vector<std::string>{"k.meta.json", "secret"}));
}

// Links above the buckets are the operator's (a storage root on another disk, a bucket folder
// moved there): objects and their metadata are found through them, while links inside a bucket
// are still refused.
TEST_F(SafetyTest, LinksAboveTheBucketAreFollowedAndLinksInsideAreNot) {
    put("bkt", "a/k", "through a link", Metadata{{"colour", "blue"}});
    const fs::path linked_root = base_ / "linked-root";
    // The storage root is then reached through a link, and the bucket folder itself is moved and
    // linked back. Both links lie above the bucket and are followed.
    fs::create_directory_symlink(root_, linked_root);
    fs::create_directory(base_ / "elsewhere");
    fs::rename(root_ / "bkt", base_ / "elsewhere/bkt");
    fs::create_directory_symlink(base_ / "elsewhere/bkt", root_ / "bkt");
    // This link lies inside the bucket, so it is refused even while the two above are followed.
    fs::create_directory_symlink(outside_, root_ / "bkt/a/link");

    ObjectStorage linked(linked_root, ObjectStorageOptions{.durable = false});
    util::UniqueFd fd = linked.open_object("bkt", "a/k");
    ASSERT_TRUE(fd);
    const Metadata metadata = linked.get_object_metadata("bkt", "a/k");
    ASSERT_TRUE(metadata.find("colour"));
    EXPECT_EQ(*metadata.find("colour"), "blue");
    EXPECT_EQ(storage_error_of([&] { linked.open_object("bkt", "a/link/secret"); }), "Object not found");
    EXPECT_TRUE(linked.get_object_metadata("bkt", "a/link/k").empty());
}

// Opening a FIFO for reading with no writer would block. Instead, the read reports not found and
// listing skips the FIFO.
TEST_F(SafetyTest, FifoAtAKeyIsNotAnObjectAndDoesNotHangARead) {
    ASSERT_EQ(::mkfifo((root_ / "bkt/pipe").c_str(), 0600), 0);
    EXPECT_EQ(storage_error_of([&] { storage().open_object("bkt", "pipe"); }), "Object not found");
    EXPECT_TRUE(storage().list_objects_all("bkt").empty());
}
