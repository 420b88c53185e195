// The sidecar cache answers only for a file that still has the stamp it was read with, and only
// remembers files whose last change lies far enough back.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "storage/sidecar_cache.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"

using harlix::storage::Metadata;
using harlix::storage::SidecarCache;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class SidecarCacheTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir_); }
    void TearDown() override { fs::remove_all(dir_); }

    struct stat write(const std::string& text) {
        harlix::util::atomic_write_file(path_, text, {.durable = false});
        return status();
    }
    struct stat status() {
        struct stat st {};
        EXPECT_EQ(::stat(path_.c_str(), &st), 0);
        return st;
    }

    // Every file counts as settled for a clock an hour ahead.
    SidecarCache settled_cache_{16, 2s, [] { return std::chrono::system_clock::now() + 1h; }};
    fs::path dir_ = fs::temp_directory_path() / ("harlix-sidecar-" + harlix::util::random_hex(6));
    fs::path path_ = dir_ / "k.meta.json";
    const Metadata first_{{"__etag__", "aaa"}, {"colour", "red"}};
};

TEST_F(SidecarCacheTest, AnswersForTheFileItReadWhileItIsUnchanged) {
    struct stat st = write("first");
    settled_cache_.remember(path_.string(), st, st, first_);
    auto hit = settled_cache_.find(path_.string(), status());
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, first_);
    EXPECT_FALSE(settled_cache_.find((dir_ / "other.meta.json").string(), st));
}

TEST_F(SidecarCacheTest, AFileReplacedOrRewrittenInPlaceIsAMiss) {
    struct stat st = write("first");
    settled_cache_.remember(path_.string(), st, st, first_);
    write("other");  // a new file renamed over the old one: another inode, same size
    EXPECT_FALSE(settled_cache_.find(path_.string(), status()));

    st = status();
    settled_cache_.remember(path_.string(), st, st, first_);
    // In a later tick of the file system's clock: within the same tick the stamp could not tell,
    // which is why a real clock never lets so young a file in.
    std::this_thread::sleep_for(20ms);
    {
        harlix::util::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::pwrite(fd.get(), "third", 5, 0), 5);  // same inode, same size
    }
    EXPECT_FALSE(settled_cache_.find(path_.string(), status()));
}

TEST_F(SidecarCacheTest, RemembersNothingRecentOrChangedWhileItWasRead) {
    SidecarCache now_cache(16, 2s);
    struct stat st = write("first");
    EXPECT_FALSE(now_cache.settled(st));
    now_cache.remember(path_.string(), st, st, first_);
    EXPECT_FALSE(now_cache.find(path_.string(), st));

    struct stat before = st;
    struct stat after = write("other");
    settled_cache_.remember(path_.string(), before, after, first_);
    EXPECT_FALSE(settled_cache_.find(path_.string(), before));
    EXPECT_FALSE(settled_cache_.find(path_.string(), after));
}

}  // namespace
