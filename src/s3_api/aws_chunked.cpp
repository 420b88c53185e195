#include "s3_api/aws_chunked.hpp"

#include <algorithm>
#include <cstring>

#include "util/encoding.hpp"

namespace harlix::s3_api {
namespace {

constexpr std::size_t READ_AHEAD = 64 * 1024;

// The chunk size of a header line: the text before the first ";", trimmed, as hexadecimal.
std::optional<std::uint64_t> chunk_size(const std::string& line) {
    for (unsigned char c : line)
        if (c >= 0x80) return std::nullopt;
    std::string_view text = util::trim(line);
    text = util::trim(text.substr(0, text.find(';')));
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace

std::size_t AwsChunkedDecoder::take(char* out, std::size_t size) {
    if (ahead_pos_ < ahead_len_) {
        std::size_t n = std::min(size, ahead_len_ - ahead_pos_);
        std::memcpy(out, ahead_.get() + ahead_pos_, n);
        ahead_pos_ += n;
        return n;
    }
    return source_.read(out, size);  // large data reads skip the read-ahead copy
}

std::optional<char> AwsChunkedDecoder::take_byte() {
    if (ahead_pos_ == ahead_len_) {
        if (!ahead_) ahead_ = std::make_unique_for_overwrite<char[]>(READ_AHEAD);
        ahead_pos_ = 0;
        ahead_len_ = source_.read(ahead_.get(), READ_AHEAD);
        if (ahead_len_ == 0) return std::nullopt;
    }
    return ahead_[ahead_pos_++];
}

std::optional<std::string> AwsChunkedDecoder::take_line(const char* eof_message) {
    std::string line;
    for (;;) {
        auto c = take_byte();
        if (!c) {
            if (line.empty() || !eof_message) return std::nullopt;
            throw ChunkedBodyError(eof_message);
        }
        line.push_back(*c);
        if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
            line.resize(line.size() - 2);
            return line;
        }
        if (line.size() > MAX_CHUNK_LINE) throw ChunkedBodyError("Chunk line too long");
    }
}

std::size_t AwsChunkedDecoder::read(char* buffer, std::size_t size) {
    std::size_t collected = 0;
    while (!finished_ && collected < size) {
        if (chunk_left_ > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, size - collected));
            std::size_t n = take(buffer + collected, want);
            if (n == 0) throw ChunkedBodyError("Unexpected EOF in chunk data");
            collected += n;
            chunk_left_ -= n;
            if (chunk_left_ == 0) {
                auto cr = take_byte();
                auto lf = cr ? take_byte() : std::nullopt;
                if (cr != '\r' || lf != '\n') throw ChunkedBodyError("Malformed chunk: missing CRLF");
            }
            continue;
        }
        auto line = take_line("Unexpected EOF in chunk size");
        if (!line) {
            finished_ = true;  // the body stopped between chunks
            break;
        }
        auto parsed = chunk_size(*line);
        if (!parsed) throw ChunkedBodyError("Invalid chunk size: " + *line);
        if (*parsed == 0) {
            finished_ = true;
            // Trailer lines (checksums, trailer signature) up to the empty line or the end of
            // the body are read past.
            while (auto trailer = take_line(nullptr))
                if (trailer->empty()) break;
            break;
        }
        chunk_left_ = *parsed;
    }
    return collected;
}

bool is_aws_chunked(const http::Request& request) {
    return util::ascii_lower(request.headers.get_or("Content-Encoding")).find("aws-chunked") != std::string::npos;
}

ObjectBody::ObjectBody(http::Request& request) : raw_(request.body()) {
    if (is_aws_chunked(request)) decoder_.emplace(raw_);
}

}  // namespace harlix::s3_api
