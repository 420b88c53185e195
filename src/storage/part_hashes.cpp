/*
 * Keeps MD5 states so that a multipart completion can skip bytes already hashed. PartHashes is a
 * small FIFO of per-part states keyed by file stamp. UploadHashes keeps one Chain per upload under
 * mutex_: part_placed decides whether the caller must start extend, extend hashes parts in order
 * with the lock released around listing and reading, and take raises stop, waits on stopped_ until
 * the extension leaves, then removes the chain and matches it against the completion's part list.
 */
#include "storage/part_hashes.hpp"

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace harlix::storage::detail {

PartHashes& PartHashes::shared() {
    static PartHashes instance;
    return instance;
}

void PartHashes::remember(const util::FileStamp& part, util::Md5 state) {
    std::lock_guard lock(mutex_);
    // When full, the first entry goes, which is the one remembered earliest; find does not
    // reorder, so this is FIFO, not LRU.
    if (entries_.size() == CAPACITY) entries_.erase(entries_.begin());
    entries_.push_back(Entry{part, std::move(state)});
}

std::optional<util::Md5> PartHashes::find(const util::FileStamp& part) {
    std::lock_guard lock(mutex_);
    // Duplicate stamps are not merged; the earliest remembered match wins.
    for (const auto& entry : entries_)
        if (entry.identity == part) return entry.state;
    return std::nullopt;
}

UploadHashes& UploadHashes::shared() {
    static UploadHashes instance;
    return instance;
}

UploadHashes::Chain& UploadHashes::chain(const std::string& upload) {
    auto it = chains_.find(upload);
    if (it == chains_.end()) {
        // Eviction picks the smallest `used` among chains neither running nor being taken; if
        // every chain is busy, none is evicted and the map grows past CAPACITY.
        if (chains_.size() >= CAPACITY) {
            auto oldest = chains_.end();
            for (auto c = chains_.begin(); c != chains_.end(); ++c)
                if (!c->second.running && !c->second.stop && (oldest == chains_.end() || c->second.used < oldest->second.used))
                    oldest = c;
            if (oldest != chains_.end()) chains_.erase(oldest);
        }
        it = chains_.try_emplace(upload).first;
    }
    // Each access stamps the chain with a rising counter, which eviction compares.
    it->second.used = ++clock_;
    return it->second;
}

bool UploadHashes::part_placed(const std::string& upload) {
    std::lock_guard lock(mutex_);
    Chain& c = chain(upload);
    // A chain being taken never starts again.
    if (c.stop) return false;
    if (c.running) {
        // The running extension sees this after its listing and lists once more.
        c.again = true;
        return false;
    }
    c.running = true;
    return true;
}

void UploadHashes::extend(const std::string& upload, const PartLister& list) {
    constexpr std::size_t block = 1 << 20;
    // Allocated before locking and reused for every pread of every part.
    const auto buffer = std::make_unique_for_overwrite<char[]>(block);
    std::unique_lock lock(mutex_);
    // Stays valid while unlocked: a running chain is neither evicted nor taken (take waits).
    Chain& c = chain(upload);
    auto finish = [&] {
        c.running = false;
        stopped_.notify_all();
    };
    for (;;) {
        if (c.stop) return finish();
        c.again = false;  // a part placed from here on makes us list again
        lock.unlock();
        std::vector<util::UniqueFd> fds;
        try {
            // A throwing lister counts as one that gives no files.
            fds = list();
        } catch (const std::exception&) {
        }
        std::vector<util::FileStamp> ids;
        for (const auto& fd : fds) {
            struct stat st {};
            // Stops at the first file that cannot be stat-ed, so ids covers a prefix of fds and no
            // more.
            if (::fstat(fd.get(), &st) != 0) break;
            ids.push_back(util::FileStamp::of(st));
        }
        lock.lock();

        // Keep what still describes the parts; a part replaced since drops what came after it.
        if (c.stop) return finish();
        // Example: files [A,B,C], ids [A,B',C] gives next=1, so only A and its state are kept.
        std::size_t next = 0;
        while (next < c.files.size() && next < ids.size() && c.files[next] == ids[next]) ++next;
        c.files.resize(next);
        c.states.resize(next);
        // A partial state is kept only when it belongs to exactly the file hashed next.
        if (c.partial && (next == ids.size() || std::get<0>(*c.partial) != ids[next])) c.partial.reset();
        if (next == ids.size()) {
            // A part was placed while unlocked, so the listing may be stale.
            if (c.again) continue;
            return finish();
        }
        std::uint64_t offset = 0;
        // Copied, not moved, so states.back() stays valid for take.
        util::Md5 state = next > 0 ? c.states.back() : util::Md5();
        if (c.partial) {
            offset = std::get<1>(*c.partial);
            state = std::get<2>(*c.partial);
        }
        lock.unlock();

        const int fd = fds[next].get();
        const auto size = static_cast<std::uint64_t>(ids[next].size);
        // A part's remembered state starts from a fresh MD5, so only the first part's state equals
        // the chain state after it; a hit skips reading part one entirely.
        if (next == 0 && offset == 0)
            if (std::optional<util::Md5> first = PartHashes::shared().find(ids[0])) {
                state = std::move(*first);
                offset = size;
            }
        while (offset < size) {
            lock.lock();
            // Checked before each 1 MiB block; the progress saved in partial lets take hand over a
            // mid-file offset.
            if (c.stop) {
                c.partial.emplace(ids[next], offset, std::move(state));
                return finish();
            }
            lock.unlock();
            ssize_t n = ::pread(fd, buffer.get(), block, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ended before its stamped size; either way offset stays short of
            // size.
            if (n <= 0) break;
            state.update(buffer.get(), static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
        }
        lock.lock();
        if (offset != size) return finish();  // unreadable: the completion reads it itself
        c.files.push_back(ids[next]);
        c.states.push_back(std::move(state));
        c.partial.reset();
    }
}

std::optional<UploadHashes::Taken> UploadHashes::take(const std::string& upload, const std::vector<util::FileStamp>& parts) {
    std::unique_lock lock(mutex_);
    auto it = chains_.find(upload);
    if (it == chains_.end()) return std::nullopt;
    it->second.stop = true;  // also keeps it from being evicted while we wait
    stopped_.wait(lock, [&] { return !it->second.running; });
    // Moved out and erased, so the upload is forgotten whatever the match gives.
    Chain c = std::move(it->second);
    chains_.erase(it);
    lock.unlock();

    std::size_t matched = 0;
    while (matched < c.files.size() && matched < parts.size() && c.files[matched] == parts[matched]) ++matched;
    // Example: files [A,B], partial (C, 4 MiB), parts [A,B,C,D] gives Taken{2, 4 MiB, state}; the
    // partial counts only when every whole file matched.
    if (matched == c.files.size() && matched < parts.size() && c.partial && std::get<0>(*c.partial) == parts[matched])
        return Taken{matched, std::get<1>(*c.partial), std::move(std::get<2>(*c.partial))};
    // Nothing matched, or the chain was empty: the completion hashes from the start.
    if (matched == 0) return std::nullopt;
    return Taken{matched, 0, std::move(c.states[matched - 1])};
}

}  // namespace harlix::storage::detail
