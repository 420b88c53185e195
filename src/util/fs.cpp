/*
 * Wraps POSIX file descriptors and file I/O. UniqueFd owns one descriptor and closes it when
 * replaced or destroyed. read_file and write_all loop over read and write until they are done.
 * atomic_write_file fills a hidden temporary file beside the target, optionally flushes it, and
 * renames it into place; with `durable` the directory is flushed last through fsync_directory.
 */
#include "util/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "util/hash.hpp"

namespace harlix::util {
namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // The self check matters, because reset would otherwise close the very descriptor it is about
    // to adopt.
    if (this != &other) reset(other.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::optional<std::string> read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    std::string out;
    // The fstat size is only a first guess, and the loop reads until read returns 0. For a
    // 100-byte file, the first pass fills all 100 bytes. The next pass grows the buffer by 65536
    // only to see the end, and the final resize trims it back to 100.
    out.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() + 65536);  // the file grew, or has no size
        ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return out;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void fsync_directory(const fs::path& dir) {
    // A bare file name has an empty parent path, which stands for the current directory.
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "open " + dir.string());
    if (::fsync(fd.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync " + dir.string());
}

void atomic_write_file(const fs::path& path, std::string_view data, AtomicWriteOptions options) {
    fs::path dir = path.parent_path();
    // The temporary file sits in the same directory so that rename replaces the target within one
    // file system. The random suffix with O_EXCL keeps two concurrent writers from sharing a
    // temporary file.
    fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + random_hex(8));
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
    if (!fd) throw std::system_error(errno, std::generic_category(), "create " + tmp.string());
    try {
        // The umask may have narrowed the mode; secrets rely on it being exact.
        if (::fchmod(fd.get(), options.mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
        write_all(fd.get(), data);
        if (options.durable && ::fdatasync(fd.get()) != 0)
            throw std::system_error(errno, std::generic_category(), "fdatasync");
        fd.reset();
        if (::rename(tmp.c_str(), path.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "rename " + path.string());
    } catch (...) {
        fd.reset();
        ::unlink(tmp.c_str());
        throw;
    }
    // The directory entry changes only with the rename, so the directory flush has to come after
    // it.
    if (options.durable) fsync_directory(dir);
}

}  // namespace harlix::util
