// The background hash of an upload's parts: what a completion takes from it, wherever it stops.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <thread>

#include "storage/part_hashes.hpp"
#include "util/file_md5.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"

using namespace harlix;
using namespace harlix::storage::detail;
namespace fs = std::filesystem;

namespace {

class UploadHashesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("harlix-upload-hashes-" + util::random_hex(6));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Writes a part file (a new inode each time) and returns its content.
    std::string write_part(const std::string& name, std::size_t size, int seed) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed) + i / 4093) & 0xff);
        util::atomic_write_file(dir_ / name, content);
        return content;
    }
    std::vector<util::UniqueFd> open_all(const std::vector<std::string>& names) {
        std::vector<util::UniqueFd> fds;
        for (const auto& n : names) fds.emplace_back(::open((dir_ / n).c_str(), O_RDONLY | O_CLOEXEC));
        return fds;
    }
    static std::vector<util::FileStamp> identities(const std::vector<util::UniqueFd>& fds) {
        std::vector<util::FileStamp> ids;
        for (const auto& fd : fds) {
            struct stat st {};
            EXPECT_EQ(::fstat(fd.get(), &st), 0);
            ids.push_back(util::FileStamp::of(st));
        }
        return ids;
    }
    // The digest a completion reaches from what it took.
    static std::string finish(std::optional<UploadHashes::Taken> taken, const std::vector<util::UniqueFd>& fds) {
        UploadHashes::Taken start = taken ? std::move(*taken) : UploadHashes::Taken{};
        std::vector<int> rest;
        for (std::size_t i = start.files; i < fds.size(); ++i) rest.push_back(fds[i].get());
        EXPECT_TRUE(util::md5_update_from_files(start.state, rest, nullptr, start.offset));
        return start.state.hex_digest();
    }

    fs::path dir_;
};

}  // namespace

// However far the background got (nowhere, into a part, through all of them), the completion
// that goes on from there reaches the digest of all the bytes.
TEST_F(UploadHashesTest, ATakeAnywhereGoesOnToTheWholeDigest) {
    const std::string whole = write_part("1", (3u << 20) + 7, 1) + write_part("2", 2u << 20, 2) + write_part("3", (1u << 20) + 1, 3);
    const std::vector<std::string> names = {"1", "2", "3"};
    const std::vector<int> waits_us = {0, 200, 1000, 3000, -1};  // -1: after it has finished
    for (std::size_t i = 0; i < waits_us.size(); ++i) {
        const std::string upload = (dir_ / ("take-" + std::to_string(i))).string();
        ASSERT_TRUE(UploadHashes::shared().part_placed(upload));
        std::thread extension([&] { UploadHashes::shared().extend(upload, [&] { return open_all(names); }); });
        if (waits_us[i] < 0) extension.join();
        else std::this_thread::sleep_for(std::chrono::microseconds(waits_us[i]));
        const auto fds = open_all(names);
        auto taken = UploadHashes::shared().take(upload, identities(fds));
        if (extension.joinable()) extension.join();
        if (waits_us[i] < 0) {
            ASSERT_TRUE(taken);
            EXPECT_EQ(taken->files, 3u);
        }
        EXPECT_EQ(finish(std::move(taken), fds), util::md5_hex(whole)) << "after " << waits_us[i] << " us";
    }
}

// A part replaced after it was hashed: only the parts before it are taken.
TEST_F(UploadHashesTest, APartReplacedSinceEndsWhatIsTaken) {
    const std::string a = write_part("1", 5000, 1);
    write_part("2", 6000, 2);
    const std::string c = write_part("3", 7000, 3);
    const std::vector<std::string> names = {"1", "2", "3"};
    const std::string upload = (dir_ / "replaced").string();
    ASSERT_TRUE(UploadHashes::shared().part_placed(upload));
    UploadHashes::shared().extend(upload, [&] { return open_all(names); });

    const std::string b = write_part("2", 6000, 9);  // same size, other bytes, another file
    const auto fds = open_all(names);
    auto taken = UploadHashes::shared().take(upload, identities(fds));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->files, 1u);
    EXPECT_EQ(finish(std::move(taken), fds), util::md5_hex(a + b + c));
    EXPECT_FALSE(UploadHashes::shared().take(upload, identities(fds)));  // forgotten once taken
}
