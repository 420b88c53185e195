#pragma once
// File helpers shared by every module: whole-file reads and the one atomic-replace writer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace harlix::util {

// The whole content of a file, or nothing when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);

struct AtomicWriteOptions {
    mode_t mode = 0644;
    // Flush the data before the rename and the directory after it, so that an acknowledged
    // write survives a crash of the host.
    bool durable = true;
    // With `durable`: also flush the directory. A caller that renames more into the same place
    // may flush the directory once, after the last of them.
    bool sync_directory = true;
};

// Replaces `path` with `data` as one step: a temporary file beside it, flushed, then renamed over
// the target. A reader sees the old content or the new, never half of either. Throws
// std::system_error on failure and leaves no temporary file behind.
void atomic_write_file(const std::filesystem::path& path, std::string_view data,
                       AtomicWriteOptions options = {});

// fsync of a directory, so that a rename or unlink inside it is durable.
void fsync_directory(const std::filesystem::path& dir);

// An open file descriptor that closes itself.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying on short writes and EINTR; throws std::system_error.
void write_all(int fd, std::string_view data);

}  // namespace harlix::util
