#pragma once
// The per-key lock shared by the two server processes: an exclusive flock on the key's lock
// file in the bucket's system directory. It serialises everything that replaces an object's
// file together with its sidecar (writes, deletes, multipart completions), so that the file and
// its sidecar always belong to the same write. flock belongs to the open file description, so it
// excludes threads of one process as well as the other process.
#include <filesystem>
#include <string_view>

#include "util/fs.hpp"

namespace harlix::storage {

// The lock file of `key` in `locks_dir`: the key with "/" replaced by "_" and ".lock" appended
// ('a/b' and 'a_b' share one lock). A name too long for the file system is replaced by
// "sha256-<hex of the key>.lock".
std::filesystem::path key_lock_path(const std::filesystem::path& locks_dir, std::string_view key);

class KeyLock {
public:
    enum class Release {
        // Leaves the file for the key's next writer: creating and removing a file on every write
        // costs more than the write itself on some file systems.
        keep,
        // Removes the file while still holding it (for a key that is gone). A waiter that was
        // blocked on the removed file notices (its file is no longer the one at the path) and
        // starts over on a fresh file, so the exclusion survives the removal.
        remove,
    };
    // Waits for the lock of `path`, creating the file and its directory if missing.
    explicit KeyLock(std::filesystem::path path, Release release = Release::keep);
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;
    ~KeyLock();

private:
    std::filesystem::path path_;
    Release release_;
    util::UniqueFd fd_;
};

}  // namespace harlix::storage
