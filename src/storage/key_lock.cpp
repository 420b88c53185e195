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
    constexpr std::size_t max_name = 255 - 5;  // room for ".lock"
    if (name.size() > max_name) name = "sha256-" + util::sha256_hex(key);
    return locks_dir / (name + ".lock");
}

KeyLock::KeyLock(fs::path path, Release release) : path_(std::move(path)), release_(release) {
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
    if (release_ == Release::remove) ::unlink(path_.c_str());
    fd_.reset();
}

}  // namespace harlix::storage
