#pragma once
// The MD5 of a file's content, remembered between reads of the same unchanged file.
//
// An entry is only trusted while the file still has the identity (device, inode), size,
// modification and status-change times (nanoseconds) it had when it was hashed. Files whose
// status-change time is too recent when hashing starts are never remembered: a second change in
// the same tick of the file system's clock could otherwise leave every recorded stamp as it was.
// So the answer always equals a fresh computation of the content.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "util/file_stamp.hpp"
#include "util/lru_cache.hpp"

namespace harlix::util {

class Md5;

// Feeds the whole file behind `fd` into `md5`, read with pread from offset 0 in blocks of `block`
// bytes (the descriptor's position is left alone). Throws std::system_error on a read failure.
void md5_update_from_file(Md5& md5, int fd, std::size_t block);

// Feeds the files behind `fds`, one after another, into `md5`, read with pread: the first from
// `first_offset` on, the others whole. A thread of its own reads a few blocks ahead, so that the
// hash never waits for the copy out of the page cache: for a gigabyte that copy is a tenth of the
// time the hash takes. Gives up, returning false, once `stop` is set. Throws std::system_error on
// a read failure.
bool md5_update_from_files(Md5& md5, const std::vector<int>& fds, const std::atomic<bool>* stop = nullptr,
                           std::uint64_t first_offset = 0);

class FileMd5Cache {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `settle`: how old a file's last change must be before its digest is remembered.
    // `clock` defaults to the system clock.
    explicit FileMd5Cache(std::size_t capacity = 4096, std::chrono::nanoseconds settle = std::chrono::seconds(2),
                          Clock clock = {});

    // Lowercase hex MD5 of the whole file behind `fd`, read with pread from offset 0 (the
    // descriptor's position is left alone). Throws std::system_error on a read failure.
    std::string md5_hex(int fd);
    // The same, for a caller that has just looked at the file with fstat.
    std::string md5_hex(int fd, const struct stat& st);

    // Records the digest of a file that this process has just written and put in place, as
    // `st` describes it after the rename: the writer hashed every byte on the way in, so reading
    // it back at once need not hash it again. This is the one entry taken before the file has
    // settled; the first use after it settles hashes the file afresh and keeps that instead.
    void remember_written(const struct stat& st, std::string md5);

    std::size_t size() const;
    void clear();

    // The cache that the request handlers of this process share.
    static FileMd5Cache& shared();

private:
    struct Key {
        std::uint64_t device;
        std::uint64_t inode;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>{}(k.inode * 31 + k.device); }
    };
    struct Entry {
        FileStamp stamp;
        std::string md5;
        bool written = false;  // by remember_written, and not checked since
    };

    std::string md5_hex(int fd, const FileStamp& before);
    // `size`: the file's size when it was looked at, which sizes the reads (a file that grew since
    // is still read to its end).
    static std::string hash_file(int fd, std::int64_t size);
    void remember(const FileStamp& stamp, std::string md5, bool written = false);
    bool settled(const FileStamp& stamp, std::int64_t now_ns) const;
    std::int64_t now_ns() const;

    std::chrono::nanoseconds settle_;
    Clock clock_;
    mutable std::mutex mutex_;
    LruCache<Key, Entry, KeyHash> entries_;
};

}  // namespace harlix::util
