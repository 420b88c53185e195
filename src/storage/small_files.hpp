#pragma once
// Reading many small files (sidecars) beneath one directory with few system calls.
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace harlix::storage {

// Reads files in batches: where the kernel offers io_uring, each file's open, read and close go
// to the kernel linked together and a whole batch in one call (three calls per file otherwise,
// which dominate the cost of reading a sidecar). Without io_uring (an old kernel, or a sandbox
// that forbids it) it reads them one by one, with the same results. One reader per thread.
class SmallFileReader {
public:
    // How the files are read; `automatic` takes io_uring when it can be set up.
    enum class Method { automatic, one_by_one };
    explicit SmallFileReader(Method method = Method::automatic);
    SmallFileReader(const SmallFileReader&) = delete;
    SmallFileReader& operator=(const SmallFileReader&) = delete;
    ~SmallFileReader();

    // The most files read in one batch.
    static constexpr std::size_t batch = 64;

    // Sets out[i] to the content of paths[i] (relative to `dir_fd`; a link as the last component
    // is not followed, and a FIFO does not block) or to nothing when it cannot be opened or read.
    // `out` has the size of `paths`.
    void read(int dir_fd, std::span<const std::string> paths, std::span<std::optional<std::string>> out);

    // Whether batches go through io_uring.
    bool batched() const { return ring_ != nullptr; }

private:
    void read_batch(int dir_fd, std::span<const std::string> paths, std::span<std::optional<std::string>> out);
    void drop_ring();

    struct Ring;
    std::unique_ptr<Ring> ring_;
};

}  // namespace harlix::storage
