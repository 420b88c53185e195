#pragma once
// Locks over one key shared by the two server processes (flock belongs to the open file
// description, so it excludes threads of one process as well as the other process):
// - KeyStripes: short sections that swap an object's file and sidecar (writes, deletes,
//   multipart completions, tag changes), so that the file and its sidecar always belong to the
//   same write;
// - KeyLock: an flock on the key's own lock file in the bucket's system directory, held by a
//   multipart completion from its archive to its rename, so that completions of a key take turns.
// A completion takes its KeyLock before the stripe; nothing takes them the other way round.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "util/fs.hpp"

namespace harlix::storage {

// The lock file of `key` in `locks_dir`: the key with "/" replaced by "_" and ".lock" appended
// ('a/b' and 'a_b' share one lock). A name too long for the file system is replaced by
// "sha256-<hex of the key>.lock".
std::filesystem::path key_lock_path(const std::filesystem::path& locks_dir, std::string_view key);

// Keys hash onto a fixed set of stripes, each a mutex (for this process's threads) and an flock
// on a stripe file that the process opens once and keeps (for the other process). Both processes
// hash alike, so a key has the same stripe in both. A stripe is held for renames and small reads,
// never across a flush, so two keys that share one rarely wait for each other.
class KeyStripes {
public:
    // Stripe files live in `dir`, which is made on first use.
    explicit KeyStripes(std::filesystem::path dir);
    KeyStripes(const KeyStripes&) = delete;
    KeyStripes& operator=(const KeyStripes&) = delete;

    class Hold {
    public:
        Hold(Hold&&) = default;
        ~Hold();

    private:
        friend class KeyStripes;
        Hold(std::unique_lock<std::mutex> mutex, int fd) : mutex_(std::move(mutex)), fd_(fd) {}
        std::unique_lock<std::mutex> mutex_;
        int fd_;
    };
    // Waits for the stripe of `key` in `bucket` (both after the naming rules).
    [[nodiscard]] Hold lock(std::string_view bucket, std::string_view key);

private:
    static constexpr std::size_t count = 64;
    // The stripe of a key: FNV-1a over the bucket, a NUL and the key, the same in every process.
    static std::size_t stripe_of(std::string_view bucket, std::string_view key);

    struct Stripe {
        std::mutex mutex;
        util::UniqueFd fd;  // opened by the first holder
    };
    std::filesystem::path dir_;
    std::array<Stripe, count> stripes_;
};

// Removes its file on release, while still holding it, so that none is left behind. A waiter that
// was blocked on the removed file notices (its file is no longer the one at the path) and starts
// over on a fresh file, so the exclusion survives the removal.
class KeyLock {
public:
    // Waits for the lock of `path`, creating the file and its directory if missing.
    explicit KeyLock(std::filesystem::path path);
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;
    ~KeyLock();

private:
    std::filesystem::path path_;
    util::UniqueFd fd_;
};

}  // namespace harlix::storage
