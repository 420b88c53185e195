#pragma once
// The metadata of sidecars read before, by path, trusted while the file keeps the stamp it had
// when it was read. A hot object's read then looks at its sidecar with one stat instead of
// opening, reading and parsing it. Sidecars changed within the last `settle` are never
// remembered (see util/file_stamp.hpp), so a hit always equals a fresh read.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "storage/records.hpp"
#include "util/file_stamp.hpp"
#include "util/lru_cache.hpp"

namespace harlix::storage {

class SidecarCache {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `clock` defaults to the system clock.
    explicit SidecarCache(std::size_t capacity = 4096, std::chrono::nanoseconds settle = std::chrono::seconds(2),
                          Clock clock = {});

    // What was remembered for `path` while the file there still looks as `st` says.
    std::optional<Metadata> find(const std::string& path, const struct stat& st);
    // Whether the file `st` describes is old enough to be remembered.
    bool settled(const struct stat& st) const;
    // Remembers `metadata`, read from the file at `path` that `before` and `after` describe (looked
    // at before it was opened, and through the descriptor after it was read): only when both agree
    // and the file has settled.
    void remember(const std::string& path, const struct stat& before, const struct stat& after, Metadata metadata);

private:
    struct Entry {
        util::FileStamp stamp;
        Metadata metadata;
    };

    std::chrono::nanoseconds settle_;
    Clock clock_;
    std::mutex mutex_;
    util::LruCache<std::string, Entry> entries_;
};

}  // namespace harlix::storage
