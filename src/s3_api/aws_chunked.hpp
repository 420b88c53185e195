#pragma once
// The aws-chunked body framing that SDKs use for streamed uploads: chunks of "SIZE[;ext]\r\n",
// SIZE data bytes and "\r\n", ended by a chunk of size 0 that may be followed by trailer lines
// (the checksums of STREAMING-UNSIGNED-PAYLOAD-TRAILER) and an empty line. Trailing checksums
// are read past, not checked. Chunk signatures are checked when the decoder is given the chain
// of a signed request (STREAMING-AWS4-HMAC-SHA256-PAYLOAD[-TRAILER]), and read past otherwise.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/http/request.hpp"
#include "s3_api/errors.hpp"
#include "util/hash.hpp"
#include "util/stream.hpp"

namespace harlix::s3_api {

// A framing error of an aws-chunked body. It ends the write like any other I/O failure.
class ChunkedBodyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view STREAMING_SIGNED_PAYLOAD = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr std::string_view STREAMING_SIGNED_PAYLOAD_TRAILER = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
inline constexpr std::string_view SIGNATURE_DOES_NOT_MATCH_MESSAGE =
    "The request signature we calculated does not match the signature you provided. Check your key and signing "
    "method.";

// A chunk of a signed stream whose signature is missing or wrong, or a signed stream that ends
// before its final chunk: SignatureDoesNotMatch (403). Thrown from a read, it ends the write
// before anything is put in place.
class ChunkSignatureError : public S3Error {
public:
    ChunkSignatureError() : S3Error("SignatureDoesNotMatch", std::string(SIGNATURE_DOES_NOT_MATCH_MESSAGE), 403) {}
};

// What the signatures of a signed stream's chunks are made from: each chunk signs its data and
// the signature before it, starting from the request's own signature, so a chunk cannot be
// changed, dropped or reordered without breaking the chain.
struct ChunkSigning {
    std::string signing_key;     // kSigning of the request's credential (raw bytes)
    std::string amz_date;        // the request time as signed
    std::string scope;           // the request's credential scope
    std::string seed_signature;  // the request's signature (lowercase hex)
    bool trailer = false;        // the final chunk is followed by trailers and their signature
};

// "AWS4-HMAC-SHA256-PAYLOAD" string to sign of one chunk, from the previous signature and the
// hex SHA-256 of the chunk's data.
std::string chunk_string_to_sign(const ChunkSigning& signing, std::string_view previous_signature,
                                 std::string_view data_sha256_hex);
// "AWS4-HMAC-SHA256-TRAILER" string to sign of the trailers ("name:value\n" each, in order).
std::string trailer_string_to_sign(const ChunkSigning& signing, std::string_view previous_signature,
                                   std::string_view canonical_trailers);

// Longest chunk header or trailer line accepted. Real ones are under 200 bytes; the limit keeps
// a body without line ends from being gathered in memory.
inline constexpr std::size_t MAX_CHUNK_LINE = 8192;

// Decodes an aws-chunked stream into its data bytes. Reads fill the buffer completely except at
// the end of the data; after the end every read gives 0. A body that stops cleanly between
// chunks, without the final chunk, ends the data there (a signed one is refused).
class AwsChunkedDecoder final : public util::InputStream {
public:
    explicit AwsChunkedDecoder(util::InputStream& source, std::optional<ChunkSigning> signing = std::nullopt)
        : source_(source), signing_(std::move(signing)) {
        if (signing_) previous_signature_ = signing_->seed_signature;
    }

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
    // Checks the signature of the chunk just read against the chain (signed streams only).
    void verify_chunk(std::string_view data_sha256_hex);
    // Reads the trailer lines after the final chunk; a signed trailer is checked.
    void read_trailers();
    // Reads what is left of the source after the final chunk, so a check on the raw body (its
    // digest) sees the whole of it.
    void drain_source();

    util::InputStream& source_;
    std::optional<ChunkSigning> signing_;
    std::string previous_signature_;
    std::string chunk_signature_;  // the signature announced by the current chunk's header
    util::Sha256 chunk_hash_;
    std::unique_ptr<char[]> ahead_;
    std::size_t ahead_pos_ = 0;
    std::size_t ahead_len_ = 0;
    std::uint64_t chunk_left_ = 0;
    bool finished_ = false;
};

// True when the request's Content-Encoding names aws-chunked (any letter case, anywhere).
bool is_aws_chunked(const http::Request& request);

// A request body that is a signed aws-chunked stream, decoded and checked chunk by chunk: reading
// it gives the data bytes. Signature verification puts it in place of the raw body.
class SignedChunkedBody final : public util::InputStream {
public:
    SignedChunkedBody(std::unique_ptr<util::InputStream> raw, ChunkSigning signing)
        : raw_(std::move(raw)), decoder_(*raw_, std::move(signing)) {}
    std::size_t read(char* buffer, std::size_t size) override { return decoder_.read(buffer, size); }

private:
    std::unique_ptr<util::InputStream> raw_;
    AwsChunkedDecoder decoder_;
};

// The body of an object write: the request's stream, decoded when it is aws-chunked (a signed
// stream is decoded already).
class ObjectBody {
public:
    explicit ObjectBody(http::Request& request);
    util::InputStream& stream() { return decoder_ ? static_cast<util::InputStream&>(*decoder_) : raw_; }

private:
    util::InputStream& raw_;
    std::optional<AwsChunkedDecoder> decoder_;
};

}  // namespace harlix::s3_api
