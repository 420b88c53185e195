// Copying files into one with direct I/O: blocks that span sources, a tail that is padded on the
// way and cut back, empty sources.
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "storage/internal.hpp"
#include "storage_fixture.hpp"

using namespace harlix;
using namespace harlix::storage;
using namespace harlix::storage::testing;

class DirectCopyTest : public StorageTest {};

TEST_F(DirectCopyTest, CopiesTheSourcesInOrderToTheByte) {
    const std::vector<std::vector<std::size_t>> cases = {
        {},
        {0},
        {1},
        {4095, 0, 4097},
        {detail::BODY_BLOCK - 3, 5, detail::BODY_BLOCK},
        {detail::BODY_BLOCK * 2},
        {detail::BODY_BLOCK + 1, 7, 3 * 4096},
        // more blocks than writers, with sources ending inside blocks and an empty one between
        {3 * detail::BODY_BLOCK + 5, detail::BODY_BLOCK - 1, 0, 2 * detail::BODY_BLOCK + 4095, 1},
    };
    fs::create_directories(base_);
    int round = 0;
    for (const auto& sizes : cases) {
        std::vector<util::UniqueFd> sources;
        std::string expected;
        for (std::size_t size : sizes) {
            std::string data(size, '\0');
            for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + size + i / 997) & 0xff);
            const fs::path path = base_ / ("source-" + std::to_string(round) + "-" + std::to_string(sources.size()));
            std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
            sources.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(sources.back());
            expected += data;
        }
        const fs::path target = base_ / ("target-" + std::to_string(round++));
        util::UniqueFd out(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(out);
        std::optional<std::uint64_t> copied = detail::copy_files_direct(sources, out.get());
        if (!copied) GTEST_SKIP() << "no direct I/O on " << base_;
        EXPECT_EQ(*copied, expected.size());
        // The descriptor works as before for what follows (the flags are put back).
        EXPECT_EQ(::fcntl(out.get(), F_GETFL) & O_DIRECT, 0);
        EXPECT_TRUE(util::read_file(target) == expected) << "case " << round - 1;
    }
}
