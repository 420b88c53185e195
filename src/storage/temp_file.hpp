#pragma once
// Temporary files for bodies in flight, shared by the two server processes. Each is held under
// an advisory lock (flock) for its whole life, so that the start-up sweep of one process removes
// only the files that nobody is writing any more (left behind by a crash).
#include <filesystem>

#include "util/fs.hpp"

namespace harlix::storage {

class TempFile {
public:
    // Creates and locks a new file "<32 lowercase hex>.tmp" in `dir`, creating `dir` if missing
    // unless `create_dir` is false (then a missing `dir` fails with ENOENT).
    static TempFile create(const std::filesystem::path& dir, bool create_dir = true);

    TempFile(TempFile&&) noexcept = default;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Removes the file unless it was moved away, then closes it (which drops the lock).
    ~TempFile();

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    // The file was renamed into place: it is no longer ours to remove.
    void mark_moved() { moved_ = true; }

private:
    TempFile(std::filesystem::path path, util::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    util::UniqueFd fd_;
    bool moved_ = false;
};

// Removes every "*.tmp" file in `dir` whose lock can be taken at once, i.e. that no live process
// is writing. Returns how many were removed.
std::size_t sweep_stale_temp_files(const std::filesystem::path& dir);

}  // namespace harlix::storage
