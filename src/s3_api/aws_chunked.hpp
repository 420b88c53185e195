#pragma once
// The aws-chunked body framing that SDKs use for streamed uploads: chunks of "SIZE[;ext]\r\n",
// SIZE data bytes and "\r\n", ended by a chunk of size 0 that may be followed by trailer lines
// (the checksums of STREAMING-UNSIGNED-PAYLOAD-TRAILER) and an empty line. Chunk signatures and
// trailing checksums are read past, not checked.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/http/request.hpp"
#include "util/stream.hpp"

namespace harlix::s3_api {

// A framing error of an aws-chunked body. It ends the write like any other I/O failure.
class ChunkedBodyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Longest chunk header or trailer line accepted. Real ones are under 200 bytes; the limit keeps
// a body without line ends from being gathered in memory.
inline constexpr std::size_t MAX_CHUNK_LINE = 8192;

// Decodes an aws-chunked stream into its data bytes. Reads fill the buffer completely except at
// the end of the data; after the end every read gives 0. A body that stops cleanly between
// chunks, without the final chunk, ends the data there.
class AwsChunkedDecoder final : public util::InputStream {
public:
    explicit AwsChunkedDecoder(util::InputStream& source) : source_(source) {}

    std::size_t read(char* buffer, std::size_t size) override;

    bool finished() const { return finished_; }

private:
    // Up to `size` bytes of the source, through the read-ahead buffer; 0 at its end.
    std::size_t take(char* out, std::size_t size);
    // One byte of the source, or nothing at its end.
    std::optional<char> take_byte();
    // A line up to CR LF (without it). Nothing when the source ends before the line's first
    // byte, or inside it when `eof_message` is null; otherwise an end inside the line fails
    // with `eof_message`.
    std::optional<std::string> take_line(const char* eof_message);

    util::InputStream& source_;
    std::unique_ptr<char[]> ahead_;
    std::size_t ahead_pos_ = 0;
    std::size_t ahead_len_ = 0;
    std::uint64_t chunk_left_ = 0;
    bool finished_ = false;
};

// True when the request's Content-Encoding names aws-chunked (any letter case, anywhere).
bool is_aws_chunked(const http::Request& request);

// The body of an object write: the request's stream, decoded when it is aws-chunked.
class ObjectBody {
public:
    explicit ObjectBody(http::Request& request);
    util::InputStream& stream() { return decoder_ ? static_cast<util::InputStream&>(*decoder_) : raw_; }

private:
    util::InputStream& raw_;
    std::optional<AwsChunkedDecoder> decoder_;
};

}  // namespace harlix::s3_api
