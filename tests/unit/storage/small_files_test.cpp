// Reading many small files at once: batched and one by one give the same, right answers.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "storage/internal.hpp"
#include "storage/small_files.hpp"
#include "storage_fixture.hpp"

namespace harlix::storage::testing {
namespace {

class SmallFilesTest : public StorageTest {
protected:
    // What each path should read as, and the directory they are in.
    struct Case {
        std::string path;
        std::optional<std::string> expected;
    };

    std::vector<Case> make_cases() {
        const fs::path dir = base_ / "files";
        std::vector<Case> cases;
        auto file = [&](const std::string& path, const std::string& content) {
            write(dir / path, content);
            cases.push_back({path, content});
        };
        file("empty.json", "");
        file("small.json", R"({"metadata": {"__etag__": "abc"}})");
        file("block.json", std::string(4095, 'a') + "z");         // exactly one read block
        file("longer.json", std::string(4096, 'b') + "tail");     // one byte past it and more
        file("large.json", std::string(70000, 'c') + "end");
        file("nested/deeper/key.meta.json", "nested");
        cases.push_back({"missing.json", std::nullopt});
        cases.push_back({"nested/missing/key.json", std::nullopt});
        fs::create_directories(dir / "a-directory");
        cases.push_back({"a-directory", std::nullopt});
        fs::create_symlink(dir / "small.json", dir / "link.json");
        cases.push_back({"link.json", std::nullopt});  // a link as the last part is not followed
        EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        cases.push_back({"fifo", ""});  // no writer: it must not wait for one
        // Enough files for several batches, so that every slot is used again.
        for (int i = 0; i < 150; ++i) file("many/" + std::to_string(i) + ".json", "file " + std::to_string(i));
        for (int i = 0; i < 3; ++i) cases.push_back({"many/absent-" + std::to_string(i), std::nullopt});
        return cases;
    }

    void check(SmallFileReader& reader) {
        const std::vector<Case> cases = make_cases();
        std::vector<std::string> paths;
        for (const auto& c : cases) paths.push_back(c.path);
        util::UniqueFd dir(::open((base_ / "files").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);
        for (int round = 0; round < 2; ++round) {
            std::vector<std::optional<std::string>> out(paths.size(), std::string("stale"));
            reader.read(dir.get(), paths, out);
            for (std::size_t i = 0; i < cases.size(); ++i) {
                ASSERT_EQ(out[i].has_value(), cases[i].expected.has_value()) << cases[i].path;
                if (out[i]) {
                    EXPECT_EQ(out[i]->size(), cases[i].expected->size()) << cases[i].path;
                    EXPECT_TRUE(*out[i] == *cases[i].expected) << cases[i].path;
                }
            }
        }
    }
};

TEST_F(SmallFilesTest, BatchedReadsGiveEachFileWhole) {
    SmallFileReader reader;
    if (!reader.batched()) GTEST_SKIP() << "io_uring is not available here";
    check(reader);
    EXPECT_TRUE(reader.batched());  // no batch made it fall back
}

TEST_F(SmallFilesTest, ReadsOneByOneGiveTheSame) {
    SmallFileReader reader(SmallFileReader::Method::one_by_one);
    EXPECT_FALSE(reader.batched());
    check(reader);
}

// The reader of one open file that sidecars and version records go through gives the same.
TEST_F(SmallFilesTest, ReadingOneOpenFileGivesItWhole) {
    for (const Case& c : make_cases()) {
        util::UniqueFd fd(::open((base_ / "files" / c.path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        const std::optional<std::string> read = fd ? detail::read_small(fd.get()) : std::nullopt;
        ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.path;
        if (read) {
            EXPECT_TRUE(*read == *c.expected) << c.path;
        }
    }
    // A device that never ends is no regular file: refused once it fills the first read.
    util::UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(zero);
    EXPECT_EQ(detail::read_small(zero.get()), std::nullopt);
}

}  // namespace
}  // namespace harlix::storage::testing
