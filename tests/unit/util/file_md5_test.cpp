#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "util/file_md5.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"

using namespace harlix::util;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class FileMd5Test : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir_); }
    void TearDown() override { fs::remove_all(dir_); }

    // A cache whose clock runs an hour ahead, so every file counts as settled.
    static FileMd5Cache settled_cache() {
        return FileMd5Cache(16, 2s, [] { return std::chrono::system_clock::now() + 1h; });
    }

    UniqueFd open(const fs::path& p) { return UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }

    // Rewrites the file in place (same inode, same size) and puts its modification time back,
    // the way a careless tool or a restore from backup might.
    static void rewrite_keeping_mtime(const fs::path& p, const std::string& content) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::pwrite(fd.get(), content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::futimens(fd.get(), times), 0);
    }

    fs::path dir_ = fs::temp_directory_path() / ("harlix-md5-" + random_hex(6));
};

TEST_F(FileMd5Test, RemembersASettledFileAndAnswersTheSameDigest) {
    auto path = dir_ / "a";
    atomic_write_file(path, "hello world", {.durable = false});
    auto cache = settled_cache();
    auto fd = open(path);
    EXPECT_EQ(cache.md5_hex(fd.get()), md5_hex("hello world"));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.md5_hex(fd.get()), md5_hex("hello world"));
}

TEST_F(FileMd5Test, ContentChangedBehindItsBackGivesTheNewDigest) {
    auto path = dir_ / "a";
    atomic_write_file(path, "first content", {.durable = false});
    auto cache = settled_cache();
    {
        auto fd = open(path);
        ASSERT_EQ(cache.md5_hex(fd.get()), md5_hex("first content"));
        ASSERT_EQ(cache.size(), 1u);
    }
    // Same inode, same size, same modification time: only the status-change time tells.
    rewrite_keeping_mtime(path, "other content");
    auto fd = open(path);
    EXPECT_EQ(cache.md5_hex(fd.get()), md5_hex("other content"));

    // Replaced by rename: a new inode.
    atomic_write_file(path, "third", {.durable = false});
    auto replaced = open(path);
    EXPECT_EQ(cache.md5_hex(replaced.get()), md5_hex("third"));
}

TEST_F(FileMd5Test, RecentlyChangedFilesAreNeverRemembered) {
    // With the real clock a file written just now has not settled: two changes within one tick
    // of the file-system clock could leave all its stamps equal, so it is hashed every time.
    auto path = dir_ / "fresh";
    atomic_write_file(path, "fresh", {.durable = false});
    FileMd5Cache cache(16, 2s);
    auto fd = open(path);
    EXPECT_EQ(cache.md5_hex(fd.get()), md5_hex("fresh"));
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(FileMd5Test, AWrittenFilesDigestIsUsedUntilItSettlesThenCheckedOnce) {
    auto path = dir_ / "written";
    atomic_write_file(path, "as written", {.durable = false});
    auto ahead = 0s;
    FileMd5Cache cache(16, 2s, [&ahead] { return std::chrono::system_clock::now() + ahead; });
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A digest the file does not have shows whether the file was read or the record used.
    cache.remember_written(st, "recorded");
    auto fd = open(path);
    EXPECT_EQ(cache.md5_hex(fd.get()), "recorded");
    EXPECT_EQ(cache.md5_hex(fd.get()), "recorded");

    // Settled: the first use hashes the file, and that digest stays.
    ahead = 1h;
    EXPECT_EQ(cache.md5_hex(fd.get()), md5_hex("as written"));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.md5_hex(fd.get()), md5_hex("as written"));

    // A record for a file that has changed since is not used.
    atomic_write_file(path, "replaced", {.durable = false});
    ahead = 0s;
    cache.remember_written(st, "recorded");
    auto replaced = open(path);
    EXPECT_EQ(cache.md5_hex(replaced.get()), md5_hex("replaced"));
}

TEST_F(FileMd5Test, KeepsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
    FileMd5Cache cache(2, 2s, [] { return std::chrono::system_clock::now() + 1h; });
    std::vector<UniqueFd> fds;
    for (const char* name : {"a", "b", "c"}) {
        atomic_write_file(dir_ / name, name, {.durable = false});
        fds.push_back(open(dir_ / name));
    }
    cache.md5_hex(fds[0].get());
    cache.md5_hex(fds[1].get());
    cache.md5_hex(fds[0].get());  // "a" is now the most recent
    cache.md5_hex(fds[2].get());  // evicts "b"
    EXPECT_EQ(cache.size(), 2u);
    for (std::size_t i = 0; i < fds.size(); ++i)
        EXPECT_EQ(cache.md5_hex(fds[i].get()), md5_hex(std::string(1, static_cast<char>('a' + i))));
}

TEST_F(FileMd5Test, LargeFileDigestMatchesAndPositionIsUntouched) {
    std::string content(3 * 256 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    atomic_write_file(dir_ / "big", content, {.durable = false});
    auto fd = open(dir_ / "big");
    ASSERT_EQ(::lseek(fd.get(), 100, SEEK_SET), 100);
    FileMd5Cache cache;
    EXPECT_EQ(cache.md5_hex(fd.get()), md5_hex(content));
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 100);
}

// Reads are sized by the status the caller saw; the digest still covers the whole file as it is
// when read, at any size around the read block.
TEST_F(FileMd5Test, DigestCoversTheFileAsReadWhateverSizeTheCallerSaw) {
    constexpr std::size_t block = 256 * 1024;
    struct Case {
        std::size_t seen, now;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{4096, 4096}, Case{block - 1, block - 1}, Case{block, block},
                         Case{block + 1, block + 1}, Case{10, 5000}, Case{4096, block + 3}, Case{5000, 10}}) {
        std::string content(c.now, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 253);
        const auto path = dir_ / "f";
        atomic_write_file(path, std::string(c.seen, 'x'), {.durable = false});
        auto fd = open(path);
        struct stat seen {};
        ASSERT_EQ(::fstat(fd.get(), &seen), 0);
        ASSERT_EQ(::ftruncate(UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC)).get(), 0), 0);
        ASSERT_EQ(::pwrite(UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC)).get(), content.data(), content.size(), 0),
                  static_cast<ssize_t>(content.size()));
        FileMd5Cache cache;
        EXPECT_EQ(cache.md5_hex(fd.get(), seen), md5_hex(content)) << "seen " << c.seen << ", now " << c.now;
    }
}

}  // namespace

// Files of many blocks and of none, one after another: the digest is that of their concatenation,
// whatever the read-ahead's blocks are.
TEST_F(FileMd5Test, SeveralFilesReadAheadHashAsOne) {
    const std::vector<std::size_t> sizes = {0, (5u << 20) + 3, 1, 0, (1u << 20), 777};
    std::vector<UniqueFd> files;
    std::vector<int> fds;
    std::string whole;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string content(sizes[i], '\0');
        for (std::size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>((j * 31 + i * 7 + j / 1021) & 0xff);
        const fs::path path = dir_ / ("f" + std::to_string(i));
        atomic_write_file(path, content);
        files.push_back(open(path));
        fds.push_back(files.back().get());
        whole += content;
    }
    Md5 md5;
    md5.update("prefix");  // goes on from a state already begun
    ASSERT_TRUE(md5_update_from_files(md5, fds));
    EXPECT_EQ(md5.hex_digest(), md5_hex("prefix" + whole));

    // Going on from inside the first file (the empty one left out), past its first block.
    const std::size_t skipped = (1u << 20) + 5;
    ASSERT_GT(sizes[1], skipped);
    Md5 resumed;
    resumed.update(whole.substr(0, skipped));
    ASSERT_TRUE(md5_update_from_files(resumed, std::vector<int>(fds.begin() + 1, fds.end()), nullptr, skipped));
    EXPECT_EQ(resumed.hex_digest(), md5_hex(whole));

    std::atomic<bool> stop{true};
    Md5 stopped;
    EXPECT_FALSE(md5_update_from_files(stopped, fds, &stop));

    // A descriptor that cannot be read fails the hash instead of ending it early.
    UniqueFd directory(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fds.insert(fds.begin() + 2, directory.get());
    Md5 failing;
    EXPECT_THROW(md5_update_from_files(failing, fds), std::system_error);
}
