#pragma once
// A pull-style byte source. Request bodies, files and in-memory data all flow through this, so
// that an object of any size moves in bounded blocks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/fs.hpp"

namespace harlix::util {

class InputStream {
public:
    virtual ~InputStream() = default;
    // Reads up to `size` bytes into `buffer`; returns 0 only at the end of the data.
    // Throws on an I/O failure (for a network body: a timeout or a closed connection).
    virtual std::size_t read(char* buffer, std::size_t size) = 0;

    // Reads everything that is left (for small documents only).
    std::string read_all();
};

// Bytes held in memory.
class StringInputStream final : public InputStream {
public:
    explicit StringInputStream(std::string data) : data_(std::move(data)) {}
    std::size_t read(char* buffer, std::size_t size) override;

private:
    std::string data_;
    std::size_t pos_ = 0;
};

// An open file read from its current position to its end.
class FileInputStream final : public InputStream {
public:
    explicit FileInputStream(UniqueFd fd) : fd_(std::move(fd)) {}
    std::size_t read(char* buffer, std::size_t size) override;

private:
    UniqueFd fd_;
};

// `length` bytes of an open file from `offset` on, read with pread. A file that ends before
// them is a failure, not a short stream.
class FileRangeInputStream final : public InputStream {
public:
    FileRangeInputStream(UniqueFd fd, std::uint64_t offset, std::uint64_t length)
        : fd_(std::move(fd)), offset_(offset), left_(length) {}
    std::size_t read(char* buffer, std::size_t size) override;

private:
    UniqueFd fd_;
    std::uint64_t offset_;
    std::uint64_t left_;
};

}  // namespace harlix::util
