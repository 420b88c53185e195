/*
 * Two kinds of key locks built on flock, which also excludes the other server process. KeyStripes
 * hashes bucket and key onto one of a fixed set of stripes; a caller takes its mutex and then an
 * flock on the stripe file, which stays open for the process's lifetime. KeyLock locks one lock
 * file per key and removes that file on release.
 */
#include "storage/key_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "util/hash.hpp"

namespace harlix::storage {
namespace fs = std::filesystem;

fs::path key_lock_path(const fs::path& locks_dir, std::string_view key) {
    std::string name(key);
    for (char& c : name)
        if (c == '/') c = '_';
    // 255 is the file-name limit, so a 251-character key becomes "sha256-" plus 64 hex digits, 71
    // characters in all.
    constexpr std::size_t max_name = 255 - 5;  // room for ".lock"
    if (name.size() > max_name) name = "sha256-" + util::sha256_hex(key);
    return locks_dir / (name + ".lock");
}

KeyStripes::KeyStripes(fs::path dir) : dir_(std::move(dir)) {}

std::size_t KeyStripes::stripe_of(std::string_view bucket, std::string_view key) {
    std::uint64_t h = 14695981039346656037ull;
    auto mix = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
    for (char c : bucket) mix(static_cast<unsigned char>(c));
    // The NUL keeps bucket "ab" with key "c" apart from bucket "a" with key "bc".
    mix(0);
    for (char c : key) mix(static_cast<unsigned char>(c));
    return static_cast<std::size_t>(h % count);
}

KeyStripes::Hold KeyStripes::lock(std::string_view bucket, std::string_view key) {
    const std::size_t index = stripe_of(bucket, key);
    Stripe& stripe = stripes_[index];
    std::unique_lock mutex(stripe.mutex);
    if (!stripe.fd) {
        const fs::path path = dir_ / ("stripe-" + std::to_string(index) + ".lock");
        // Open fails with ENOENT while the directory is missing, so it is made and the open
        // retried; after eight retries the error is thrown. The stripe mutex is held throughout.
        for (int attempt = 0; !stripe.fd; ++attempt) {
            stripe.fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
            if (stripe.fd) break;
            if (errno != ENOENT || attempt >= 8)
                throw std::system_error(errno, std::generic_category(), "open " + path.string());
            fs::create_directories(dir_);
        }
    }
    while (::flock(stripe.fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "lock " + dir_.string());
    }
    return Hold(std::move(mutex), stripe.fd.get());
}

KeyStripes::Hold::~Hold() {
    // A moved-from Hold no longer owns the mutex, so only the live Hold unlocks. The flock is
    // released before the member mutex unlocks.
    if (mutex_.owns_lock()) ::flock(fd_, LOCK_UN);
}

KeyLock::KeyLock(fs::path path) : path_(std::move(path)) {
    for (int attempt = 0;; ++attempt) {
        util::UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!fd) {
            if (errno == ENOENT && attempt < 8) {
                fs::create_directories(path_.parent_path());
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "open " + path_.string());
        }
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "lock " + path_.string());
        }
        // The file locked must still be the one at the path; otherwise the loop opens the fresh
        // file.
        struct stat held {}, named {};
        if (::fstat(fd.get(), &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            fd_ = std::move(fd);
            return;
        }
        // The previous holder removed the file we waited on; take the lock on the current one.
    }
}

KeyLock::~KeyLock() {
    ::unlink(path_.c_str());
    fd_.reset();
}

}  // namespace harlix::storage
