#pragma once
// Temporary files for bodies in flight, shared by the two server processes. Each named one is
// held under an advisory lock (flock) for its whole life, so that the start-up sweep of one
// process removes only the files that nobody is writing any more (left behind by a crash).
// Unnamed ones (O_TMPFILE) have nothing to sweep: the file system frees them when they close.
#include <filesystem>
#include <sys/types.h>

#include "util/fs.hpp"

namespace harlix::storage {

class TempFile {
public:
    // Creates and locks a new file "<32 lowercase hex>.tmp" in `dir`, creating `dir` if missing
    // unless `create_dir` is false (then a missing `dir` fails with ENOENT).
    static TempFile create(const std::filesystem::path& dir, bool create_dir = true);
    // A file in `dir` that has no name until it is moved into place, where the file system can
    // make one (O_TMPFILE): its creation takes no lock on `dir`, a crash leaves nothing of it
    // behind, and the move is a link into the target folder. Else the same as create.
    static TempFile create_unnamed(const std::filesystem::path& dir);
    // The same, with the permission bits `mode` exactly, whatever the umask.
    static TempFile create_unnamed(const std::filesystem::path& dir, mode_t mode);

    TempFile(TempFile&&) noexcept = default;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Removes the file unless it was moved away, then closes it (which drops the lock).
    ~TempFile();

    int fd() const { return fd_.get(); }
    // The file's name; empty while an unnamed file has none.
    const std::filesystem::path& path() const { return path_; }
    // Puts the file at `name`, relative to `dir_fd` (AT_FDCWD: `name` is a path), in one step.
    // `replace` false: fails with EEXIST when the name is taken (EINVAL: the file system cannot
    // tell in the rename). Returns 0, or the errno value of the failure; the file stays ours then.
    int move_to(int dir_fd, const char* name, bool replace = true);

private:
    TempFile(std::filesystem::path dir, std::filesystem::path path, util::UniqueFd fd)
        : dir_(std::move(dir)), path_(std::move(path)), fd_(std::move(fd)) {}
    static TempFile open_unnamed(const std::filesystem::path& dir, mode_t mode);
    // Gives an unnamed file a name in `dir_`, under the lock that keeps sweeps away.
    int take_name();

    std::filesystem::path dir_;
    std::filesystem::path path_;  // empty while the file has no name
    util::UniqueFd fd_;
    bool moved_ = false;
};

// Removes every "*.tmp" file in `dir` whose lock can be taken at once, i.e. that no live process
// is writing. Returns how many were removed.
std::size_t sweep_stale_temp_files(const std::filesystem::path& dir);

}  // namespace harlix::storage
