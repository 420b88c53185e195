#include "util/file_md5.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "util/hash.hpp"

namespace harlix::util {
namespace {

constexpr std::size_t READ_BLOCK = 256 * 1024;

}  // namespace

FileMd5Cache::FileMd5Cache(std::size_t capacity, std::chrono::nanoseconds settle, Clock clock)
    : settle_(settle), clock_(std::move(clock)), entries_(capacity) {
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

FileMd5Cache& FileMd5Cache::shared() {
    static FileMd5Cache cache;
    return cache;
}

void md5_update_from_file(Md5& md5, int fd, std::size_t block) {
    auto buffer = std::make_unique_for_overwrite<char[]>(block);
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd, buffer.get(), block, offset);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        md5.update(buffer.get(), static_cast<std::size_t>(n));
        offset += n;
        if (static_cast<std::size_t>(n) < block) break;  // a short read of a regular file is its end
    }
}

bool md5_update_from_files(Md5& md5, const std::vector<int>& fds, const std::atomic<bool>* stop,
                           std::uint64_t first_offset) {
    constexpr std::size_t block = 1 << 20;
    constexpr std::uint64_t ring = 4;
    struct Slot {
        std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(block);
        std::size_t size = 0;
    };
    std::array<Slot, ring> slots;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t filled = 0, hashed = 0;  // blocks so far
    bool read_all = false, quit = false;
    std::exception_ptr failure;

    std::thread reader([&] {
        try {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                const int fd = fds[i];
                for (auto offset = static_cast<off_t>(i == 0 ? first_offset : 0);;) {
                    std::uint64_t next;
                    {
                        std::unique_lock lock(mutex);
                        changed.wait(lock, [&] { return filled - hashed < ring || quit; });
                        if (quit) return;
                        next = filled;
                    }
                    Slot& slot = slots[next % ring];
                    ssize_t n = ::pread(fd, slot.data.get(), block, offset);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
                    if (n == 0) break;
                    slot.size = static_cast<std::size_t>(n);
                    offset += n;
                    const bool end = slot.size < block;  // a short read of a regular file is its end
                    {
                        std::lock_guard lock(mutex);
                        filled = next + 1;
                    }
                    changed.notify_one();
                    if (end) break;
                }
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            read_all = true;
        }
        changed.notify_one();
    });
    struct Join {
        std::thread& thread;
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& quit;
        ~Join() {
            {
                std::lock_guard lock(mutex);
                quit = true;
            }
            changed.notify_one();
            thread.join();
        }
    } join{reader, mutex, changed, quit};

    for (std::uint64_t next = 0;; ++next) {
        if (stop && stop->load(std::memory_order_relaxed)) return false;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return filled > next || read_all; });
            if (filled <= next) {
                if (failure) std::rethrow_exception(failure);
                return true;
            }
        }
        const Slot& slot = slots[next % ring];
        md5.update(slot.data.get(), slot.size);
        {
            std::lock_guard lock(mutex);
            hashed = next + 1;
        }
        changed.notify_one();
    }
}

std::string FileMd5Cache::hash_file(int fd, std::int64_t size) {
    Md5 md5;
    // Sized to the file (and one byte more, to see its end): a small object read just after its
    // write is hashed on every request, and a block of READ_BLOCK for it cost more than the hash.
    const std::size_t block = size >= 0 && static_cast<std::uint64_t>(size) < READ_BLOCK
                                  ? static_cast<std::size_t>(size) + 1 : READ_BLOCK;
    md5_update_from_file(md5, fd, block);
    return md5.hex_digest();
}

std::string FileMd5Cache::md5_hex(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    return md5_hex(fd, st);
}

std::string FileMd5Cache::md5_hex(int fd, const struct stat& st) { return md5_hex(fd, FileStamp::of(st)); }

std::int64_t FileMd5Cache::now_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
}

bool FileMd5Cache::settled(const FileStamp& stamp, std::int64_t now_ns) const {
    return stamp.settled(now_ns, settle_);
}

std::string FileMd5Cache::md5_hex(int fd, const FileStamp& before) {
    const Key key{before.device, before.inode};
    {
        std::lock_guard lock(mutex_);
        if (Entry* entry = entries_.find(key)) {
            // A written entry that has settled is checked once by hashing below: a change made
            // within the same tick as the write, keeping the size, would have left every stamp equal.
            if (entry->stamp == before && !(entry->written && settled(before, now_ns()))) return entry->md5;
            entries_.erase(key);
        }
    }
    const std::int64_t started = now_ns();
    std::string md5 = hash_file(fd, before.size);
    // Remember only what was read from a file that held still while it was read and whose last
    // change lies far enough back that a later change must carry a different stamp.
    struct stat after {};
    if (settled(before, started) && ::fstat(fd, &after) == 0 && FileStamp::of(after) == before) remember(before, md5);
    return md5;
}

void FileMd5Cache::remember_written(const struct stat& st, std::string md5) {
    remember(FileStamp::of(st), std::move(md5), true);
}

void FileMd5Cache::remember(const FileStamp& stamp, std::string md5, bool written) {
    std::lock_guard lock(mutex_);
    entries_.put(Key{stamp.device, stamp.inode}, Entry{stamp, std::move(md5), written});
}

std::size_t FileMd5Cache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void FileMd5Cache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace harlix::util
