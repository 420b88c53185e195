// Temporary files: an unnamed one shows nowhere until it is moved, a move never leaves a second
// name behind, and a file that is dropped leaves nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/temp_file.hpp"
#include "storage_fixture.hpp"

namespace harlix::storage::testing {
namespace {

// Each test gets an empty directory for temporary files and a separate empty target directory,
// both under the per-test base that StorageTest removes afterwards, so the emptiness checks below
// see only what the test made.
class TempFileTest : public StorageTest {
protected:
    fs::path dir_;
    fs::path out_;
    void SetUp() override {
        StorageTest::SetUp();
        dir_ = base_ / "tmp";
        out_ = base_ / "out";
        fs::create_directories(dir_);
        fs::create_directories(out_);
    }
    // Writes at offset 0 through the descriptor rather than by path, because an unnamed file has
    // no path; the ASSERT in this void helper ends only the helper, not the calling test.
    static void fill(const TempFile& tmp, const std::string& text) {
        ASSERT_EQ(::pwrite(tmp.fd(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
};

TEST_F(TempFileTest, AnUnnamedFileAppearsOnlyWhereItIsMoved) {
    {
        TempFile tmp = TempFile::create_unnamed(dir_);
        fill(tmp, "body");
        // Before the move, the unnamed file must leave no entry at all in its directory.
        EXPECT_TRUE(fs::is_empty(dir_));
        // Passing false asks the move not to replace an existing target; out_/a does not exist
        // yet, so it succeeds and returns 0.
        EXPECT_EQ(tmp.move_to(AT_FDCWD, (out_ / "a").c_str(), false), 0);
    }
    EXPECT_EQ(read(out_ / "a"), "body");
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TempFileTest, MovesRefuseOrReplaceAsAskedAndLeaveNoSecondName) {
    write(out_ / "a", "old");
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        TempFile tmp = unnamed ? TempFile::create_unnamed(dir_) : TempFile::create(dir_);
        fill(tmp, "new");
        // With replacing refused, the move reports EEXIST as a returned errno value instead of
        // throwing, and the old content stays; the call without the flag then replaces it.
        EXPECT_EQ(tmp.move_to(AT_FDCWD, (out_ / "a").c_str(), false), EEXIST);
        EXPECT_EQ(read(out_ / "a"), "old");
        EXPECT_EQ(tmp.move_to(AT_FDCWD, (out_ / "a").c_str()), 0);
        EXPECT_EQ(read(out_ / "a"), "new");
        // Whichever kind was moved, no second name is left behind in the temporary directory.
        EXPECT_TRUE(fs::is_empty(dir_));
        write(out_ / "a", "old");
    }
}

TEST_F(TempFileTest, AFailedMoveKeepsTheFileAndADroppedOneLeavesNothing) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        {
            TempFile tmp = unnamed ? TempFile::create_unnamed(dir_) : TempFile::create(dir_);
            fill(tmp, "kept");
            // A move into a directory that does not exist returns ENOENT, yet the TempFile still
            // holds its data, so the next move delivers "kept".
            EXPECT_EQ(tmp.move_to(AT_FDCWD, (out_ / "missing" / "a").c_str()), ENOENT);
            EXPECT_EQ(tmp.move_to(AT_FDCWD, (out_ / "b").c_str()), 0);
            EXPECT_EQ(read(out_ / "b"), "kept");
            fs::remove(out_ / "b");
        }
        { TempFile dropped = unnamed ? TempFile::create_unnamed(dir_) : TempFile::create(dir_); }
        EXPECT_TRUE(fs::is_empty(dir_));
        EXPECT_TRUE(fs::is_empty(out_));
    }
}

TEST_F(TempFileTest, AFileMadeWithAModeHasExactlyThatMode) {
    // Whatever the umask narrows (0666 and 0606 lose bits to the usual 022) is put back.
    for (mode_t mode : {0644, 0600, 0666, 0606}) {
        SCOPED_TRACE(mode);
        const fs::path target = out_ / std::to_string(mode);
        TempFile tmp = TempFile::create_unnamed(dir_, mode);
        fill(tmp, "x");
        ASSERT_EQ(tmp.move_to(AT_FDCWD, target.c_str()), 0);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits, so the result compares directly with the
        // octal mode that was asked for.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

}  // namespace
}  // namespace harlix::storage::testing
