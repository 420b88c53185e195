#include "storage/temp_file.hpp"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <fcntl.h>
#include <string>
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
        return TempFile(dir, std::move(path), std::move(fd));
    }
}

namespace {

// The process's umask, read without changing it (umask() sets it, which races with the files
// other threads create); nullopt when /proc does not tell.
std::optional<mode_t> process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Umask:")) continue;
        try {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

TempFile TempFile::create_unnamed(const fs::path& dir) { return open_unnamed(dir, 0666); }

TempFile TempFile::create_unnamed(const fs::path& dir, mode_t mode) {
    // The server never changes its umask: an unnamed file made with a mode that the umask leaves
    // whole needs no chmod. A named one was made with 0666.
    static const std::optional<mode_t> umask = process_umask();
    TempFile tmp = open_unnamed(dir, mode);
    if (!tmp.path_.empty() || !umask || (mode & *umask) != 0) {
        if (::fchmod(tmp.fd(), mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
    }
    return tmp;
}

TempFile TempFile::open_unnamed(const fs::path& dir, mode_t mode) {
    // Where the kernel refuses to link a descriptor itself, the move links it through /proc.
    static std::atomic<bool> unsupported{::access("/proc/self/fd", X_OK) != 0};
    for (int attempt = 0; !unsupported.load(std::memory_order_relaxed) && attempt < 2; ++attempt) {
        util::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
        if (fd) return TempFile(dir, {}, std::move(fd));
        if (errno == ENOENT && attempt == 0) {
            fs::create_directories(dir);
            continue;
        }
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) unsupported.store(true, std::memory_order_relaxed);
        break;  // any other failure is reported by the named create
    }
    return create(dir);
}

namespace {

// Gives the open file `fd` the name `name` (relative to `dir_fd`). Linking a descriptor itself
// (AT_EMPTY_PATH) saves the kernel the walk through /proc; kernels before 6.10 allow it only with
// CAP_DAC_READ_SEARCH and refuse it as ENOENT, which a missing target folder gives too, so the
// /proc link decides and the refusal is remembered only once that link has worked.
int link_descriptor(int fd, int dir_fd, const char* name) {
    static std::atomic<bool> empty_path_refused{false};
    if (!empty_path_refused.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM) return errno;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name, AT_SYMLINK_FOLLOW) != 0) return errno;
    empty_path_refused.store(true, std::memory_order_relaxed);
    return 0;
}

}  // namespace

int TempFile::take_name() {
    if (::flock(fd_.get(), LOCK_EX) != 0) return errno;
    for (int attempt = 0; attempt < 3; ++attempt) {
        fs::path path = dir_ / (util::quick_uuid4_hex() + ".tmp");
        const int err = link_descriptor(fd_.get(), AT_FDCWD, path.c_str());
        if (err == 0) {
            path_ = std::move(path);
            return 0;
        }
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

int TempFile::move_to(int dir_fd, const char* name, bool replace) {
    if (path_.empty()) {
        // The first name is a link, which never replaces anything; replacing takes a rename,
        // and a rename starts from a name.
        const int err = link_descriptor(fd_.get(), dir_fd, name);
        if (err == 0) {
            moved_ = true;
            return 0;
        }
        if (err != EEXIST || !replace) return err;
        if (const int unnamed = take_name()) return unnamed;
    }
    if (::renameat2(AT_FDCWD, path_.c_str(), dir_fd, name, replace ? 0 : RENAME_NOREPLACE) != 0) return errno;
    moved_ = true;
    return 0;
}

TempFile::~TempFile() {
    if (fd_ && !moved_ && !path_.empty()) ::unlink(path_.c_str());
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
