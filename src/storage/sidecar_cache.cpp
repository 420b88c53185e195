/*
 * Caches sidecar metadata by path. find returns an entry only while the file's stamp still
 * matches, and erases it otherwise. remember stores a read only when the stats from before and
 * after it agree and the file has settled. The mutex guards only the LRU map.
 */
#include "storage/sidecar_cache.hpp"

namespace harlix::storage {

SidecarCache::SidecarCache(std::size_t capacity, std::chrono::nanoseconds settle, Clock clock)
    : settle_(settle), clock_(std::move(clock)), entries_(capacity) {
    // An empty Clock is replaced, so settled can always call clock_.
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::optional<Metadata> SidecarCache::find(const std::string& path, const struct stat& st) {
    std::lock_guard lock(mutex_);
    Entry* entry = entries_.find(path);
    if (!entry) return std::nullopt;
    if (entry->stamp == util::FileStamp::of(st)) return entry->metadata;
    entries_.erase(path);
    return std::nullopt;
}

bool SidecarCache::settled(const struct stat& st) const {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
    return util::FileStamp::of(st).settled(now, settle_);
}

void SidecarCache::remember(const std::string& path, const struct stat& before, const struct stat& after,
                            Metadata metadata) {
    const util::FileStamp stamp = util::FileStamp::of(before);
    // A file that changed during the read, or changed too recently, is not stored.
    if (!(util::FileStamp::of(after) == stamp) || !settled(before)) return;
    std::lock_guard lock(mutex_);
    entries_.put(path, Entry{stamp, std::move(metadata)});
}

}  // namespace harlix::storage
