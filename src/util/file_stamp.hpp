#pragma once
// One state of a file, as fstat/stat report it. While a file keeps its stamp its content is taken
// to be unchanged; that holds once the file has settled, that is once its last change lies
// further back than a second change within the same tick of the file system's clock could hide.
#include <chrono>
#include <cstdint>
#include <sys/stat.h>

namespace harlix::util {

struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    bool operator==(const FileStamp&) const = default;

    static FileStamp of(const struct stat& st) {
        return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    }

    // True when both times lie at least `settle` before `now_ns`.
    bool settled(std::int64_t now_ns, std::chrono::nanoseconds settle) const {
        return ctime_ns + settle.count() <= now_ns && mtime_ns + settle.count() <= now_ns;
    }

private:
    static std::int64_t nanoseconds(const struct timespec& ts) {
        return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
};

}  // namespace harlix::util
