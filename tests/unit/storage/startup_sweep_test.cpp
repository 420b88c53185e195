// The start-up sweep: temporary files that a crashed process left behind are removed, and files
// that a live writer still holds are not.
#include <sys/file.h>

#include "storage/temp_file.hpp"
#include "storage_fixture.hpp"

namespace harlix::storage::testing {
namespace {

class StartupSweepTest : public StorageTest {
protected:
    // A temporary file that nobody holds any more, as a killed writer leaves it.
    fs::path orphan_in(const fs::path& dir) {
        fs::path path = dir / (util::uuid4_hex() + ".tmp");
        write(path, "half a body");
        return path;
    }
    void restart() { reopen({.durable = false}); }
};

TEST_F(StartupSweepTest, RemovesOrphansInTmpAndInUploadDirectoriesOnly) {
    storage().create_bucket("bkt");
    std::string id = storage().initiate_multipart_upload("bkt", "big");
    util::StringInputStream part("part one");
    storage().upload_multipart_part("bkt", id, 1, part);
    fs::path upload_dir = root_ / ".harlix.sys" / "multipart" / "bkt" / id;
    fs::path legacy_dir = root_ / "bkt" / ".multipart" / "0123abcd";

    std::vector<fs::path> orphans = {orphan_in(root_ / ".harlix.sys" / "tmp"), orphan_in(upload_dir),
                                     orphan_in(legacy_dir)};
    // A part still being written by a live process holds its lock and must survive.
    TempFile live = TempFile::create(upload_dir, false);
    // An object whose key merely ends in ".tmp" is data, not a leftover.
    put("bkt", "notes/" + util::uuid4_hex() + ".tmp", "keep me");
    // A finished upload's folder, set aside for removal when the process died.
    fs::path trash = root_ / ".harlix.sys" / "tmp" / (util::uuid4_hex() + ".trash");
    write(trash / "part-00001.part", "a part");
    orphans.push_back(trash);

    restart();

    for (const auto& orphan : orphans) EXPECT_FALSE(fs::exists(orphan)) << orphan;
    EXPECT_TRUE(fs::exists(live.path()));
    EXPECT_TRUE(fs::exists(upload_dir / "manifest.json"));
    ASSERT_EQ(storage().list_multipart_parts("bkt", id).size(), 1u);
    int objects = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "bkt" / "notes")) objects += entry.is_regular_file();
    EXPECT_EQ(objects, 1);
}

}  // namespace
}  // namespace harlix::storage::testing
