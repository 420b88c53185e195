#include "storage/temp_file.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "util/hash.hpp"

namespace harlix::storage {
namespace fs = std::filesystem;

TempFile TempFile::create(const fs::path& dir, bool create_dir) {
    for (int attempt = 0;; ++attempt) {
        fs::path path = dir / (util::quick_uuid4_hex() + ".tmp");
        util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd) {
            int err = errno;
            if (err == ENOENT && create_dir && attempt < 3) {
                fs::create_directories(dir);
                continue;
            }
            if (err == EEXIST && attempt < 3) continue;
            throw std::system_error(err, std::generic_category(), "create " + path.string());
        }
        // A sweep in the other process may have locked and removed the file between our create
        // and our lock; then it is gone (no links left) and we start over with a new name.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (attempt < 3) continue;
            throw std::system_error(errno, std::generic_category(), "lock " + path.string());
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
        if (st.st_nlink == 0) {
            if (attempt < 3) continue;
            throw std::system_error(ENOENT, std::generic_category(), "create " + path.string());
        }
        return TempFile(std::move(path), std::move(fd));
    }
}

TempFile::~TempFile() {
    if (fd_ && !moved_) ::unlink(path_.c_str());
}

std::size_t sweep_stale_temp_files(const fs::path& dir) {
    util::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return 0;
    int dup_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
    if (!d) {
        if (dup_fd >= 0) ::close(dup_fd);
        return 0;
    }
    std::size_t removed = 0;
    while (dirent* entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        if (!name.ends_with(".tmp")) continue;
        util::UniqueFd fd(::openat(dir_fd.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer holds it
        struct stat held {}, named {};
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        // Only remove the name if it still is the file we locked (it may have been renamed into
        // place meanwhile, and the name is never reused).
        if (::fstatat(dir_fd.get(), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
        if (::unlinkat(dir_fd.get(), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

}  // namespace harlix::storage
