#include "util/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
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
    std::size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::size_t FileInputStream::read(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_.get(), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
    }
}

}  // namespace harlix::util
