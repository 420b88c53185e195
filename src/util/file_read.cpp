/*
 * Reads a whole file into a string, throwing std::system_error with the failing call's errno and
 * the path.
 */
#include "util/file_read.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "util/fs.hpp"

namespace harlix::util {

std::string read_file_or_throw(const std::filesystem::path& path) {
    // UniqueFd closes the descriptor on every exit, throws included.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), path.string());
    std::string out;
    char buffer[16384];
    for (;;) {
        // Reads until read returns 0, retrying a read interrupted by EINTR.
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path.string());
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace harlix::util
