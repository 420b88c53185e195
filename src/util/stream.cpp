/*
 * Implements the InputStream read contract for memory, a whole file and a file range. read_all
 * collects a stream in 64 KiB blocks until a read returns 0.
 */
#include "util/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace harlix::util {

std::string InputStream::read_all() {
    std::string out;
    char buf[65536];
    while (std::size_t n = read(buf, sizeof buf)) out.append(buf, n);
    return out;
}

std::size_t StringInputStream::read(char* buffer, std::size_t size) {
    // Once pos_ reaches the end, n is 0, which is the end-of-data signal.
    std::size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::size_t FileInputStream::read(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_.get(), buffer, size);
        // A short count is returned as is, and callers keep reading until they get 0.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
    }
}

std::size_t FileRangeInputStream::read(char* buffer, std::size_t size) {
    if (left_ == 0 || size == 0) return 0;
    // Clamps the request to what is left of the range: with 10 bytes left, a 65536-byte request
    // reads 10.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
    for (;;) {
        // pread reads at the tracked offset_ and leaves the descriptor's file position untouched.
        ssize_t n = ::pread(fd_.get(), buffer, wanted, static_cast<off_t>(offset_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        // Reaching end of file before left_ is zero means the file is shorter than offset plus
        // length.
        if (n == 0) throw std::runtime_error("The source ended before the range was read");
        offset_ += static_cast<std::uint64_t>(n);
        left_ -= static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

}  // namespace harlix::util
