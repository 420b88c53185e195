/*
 * Decodes an aws-chunked request body into the object's bytes and, when signing data is present,
 * checks every chunk signature. Header and trailer lines are read byte by byte through a
 * read-ahead buffer, while chunk data is copied into the caller's buffer and hashed as it passes.
 * Each verified signature becomes previous_signature_, the input to the next chunk's and the
 * trailer's string to sign. After the zero-size chunk, the trailers are read and checked when
 * signed, and the rest of the source is drained. ObjectBody adds the decoder only for aws-chunked
 * bodies that are not already a SignedChunkedBody.
 */
#include "s3_api/aws_chunked.hpp"

#include <algorithm>
#include <cstring>

#include "util/encoding.hpp"

namespace harlix::s3_api {
namespace {

// Size of the buffer used for header and trailer bytes; chunk data bypasses it once it is empty.
constexpr std::size_t READ_AHEAD = 64 * 1024;
constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view TRAILER_SIGNATURE = "x-amz-trailer-signature";

// The value of the chunk-signature extension of a chunk header line; empty when there is none.
std::string chunk_signature(std::string_view line) {
    // Everything before the first ';' is the chunk size and is skipped. For example,
    // "400;chunk-signature=ab" gives "ab"; with no '=' or no such name, the result is empty.
    auto semicolon = line.find(';');
    while (semicolon != std::string_view::npos) {
        line.remove_prefix(semicolon + 1);
        semicolon = line.find(';');
        std::string_view extension = util::trim(line.substr(0, semicolon));
        auto eq = extension.find('=');
        if (eq != std::string_view::npos && util::trim(extension.substr(0, eq)) == "chunk-signature")
            return std::string(util::trim(extension.substr(eq + 1)));
    }
    return {};
}

// The chunk size of a header line: the text before the first ";", trimmed, as hexadecimal.
std::optional<std::uint64_t> chunk_size(const std::string& line) {
    // Bytes of 0x80 and above are rejected before trimming.
    for (unsigned char c : line)
        if (c >= 0x80) return std::nullopt;
    std::string_view text = util::trim(line);
    text = util::trim(text.substr(0, text.find(';')));
    // At most 16 hex digits are accepted, so the value fits in 64 bits and cannot overflow: "400"
    // gives 1024, and "1a" gives 26.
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

std::string chunk_string_to_sign(const ChunkSigning& signing, std::string_view previous_signature,
                                 std::string_view data_sha256_hex) {
    // Six lines joined by newlines with no trailing newline; the fifth is always EMPTY_SHA256 and
    // the sixth is the chunk data's hash.
    std::string out = "AWS4-HMAC-SHA256-PAYLOAD\n";
    out.append(signing.amz_date).append("\n").append(signing.scope).append("\n");
    out.append(previous_signature).append("\n").append(EMPTY_SHA256).append("\n").append(data_sha256_hex);
    return out;
}

std::string trailer_string_to_sign(const ChunkSigning& signing, std::string_view previous_signature,
                                   std::string_view canonical_trailers) {
    std::string out = "AWS4-HMAC-SHA256-TRAILER\n";
    out.append(signing.amz_date).append("\n").append(signing.scope).append("\n");
    // The trailers are hashed here, so callers pass the canonical text, not its hash.
    out.append(previous_signature).append("\n").append(util::sha256_hex(canonical_trailers));
    return out;
}

std::size_t AwsChunkedDecoder::take(char* out, std::size_t size) {
    // Bytes already read ahead are served first, so none are skipped; a call may return fewer than
    // size.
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
            // At the end of the source, an empty partial line gives nullopt; a non-empty partial
            // line throws when eof_message is given and is dropped otherwise.
            if (line.empty() || !eof_message) return std::nullopt;
            throw ChunkedBodyError(eof_message);
        }
        line.push_back(*c);
        // Only CR followed by LF ends a line; a bare LF stays in the text.
        if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
            line.resize(line.size() - 2);
            return line;
        }
        if (line.size() > MAX_CHUNK_LINE) throw ChunkedBodyError("Chunk line too long");
    }
}

void AwsChunkedDecoder::verify_chunk(std::string_view data_sha256_hex) {
    std::string expected = util::to_hex(
        util::hmac_sha256(signing_->signing_key, chunk_string_to_sign(*signing_, previous_signature_, data_sha256_hex)));
    if (!util::constant_time_equals(expected, chunk_signature_)) throw ChunkSignatureError();
    // Each chunk's signature seeds the next one, chaining every chunk to the one before it.
    previous_signature_ = std::move(expected);
}

void AwsChunkedDecoder::read_trailers() {
    const bool signed_trailer = signing_ && signing_->trailer;
    std::string canonical;
    std::optional<std::string> signature;
    while (auto trailer = take_line(nullptr)) {
        if (trailer->empty()) break;
        if (!signed_trailer) continue;
        std::string_view line = *trailer;
        auto colon = line.find(':');
        // Names are trimmed and lowercased: "X-Amz-Checksum-Crc32 : v" adds
        // "x-amz-checksum-crc32:v" plus a newline; lines after the signature line are not added.
        std::string name = util::ascii_lower(util::trim(line.substr(0, colon)));
        std::string value(colon == std::string_view::npos ? std::string_view{} : util::trim(line.substr(colon + 1)));
        if (name == TRAILER_SIGNATURE) signature = std::move(value);
        else if (!signature) canonical += name + ":" + value + "\n";
    }
    if (!signed_trailer) return;
    // A signed trailer section without its signature line fails.
    if (!signature) throw ChunkSignatureError();
    std::string expected = util::to_hex(
        util::hmac_sha256(signing_->signing_key, trailer_string_to_sign(*signing_, previous_signature_, canonical)));
    if (!util::constant_time_equals(expected, *signature)) throw ChunkSignatureError();
}

void AwsChunkedDecoder::drain_source() {
    // Discards whatever follows the trailers until the source is exhausted.
    char scratch[4096];
    while (take(scratch, sizeof scratch) > 0) {
    }
}

std::size_t AwsChunkedDecoder::read(char* buffer, std::size_t size) {
    std::size_t collected = 0;
    // Returns up to size bytes, possibly fewer, and 0 once finished.
    while (!finished_ && collected < size) {
        if (chunk_left_ > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, size - collected));
            std::size_t n = take(buffer + collected, want);
            if (n == 0) throw ChunkedBodyError("Unexpected EOF in chunk data");
            if (signing_) chunk_hash_.update(buffer + collected, n);
            collected += n;
            chunk_left_ -= n;
            if (chunk_left_ == 0) {
                auto cr = take_byte();
                auto lf = cr ? take_byte() : std::nullopt;
                if (cr != '\r' || lf != '\n') throw ChunkedBodyError("Malformed chunk: missing CRLF");
                // The signature is checked only after the chunk's CRLF, when its bytes are already
                // in the caller's buffer.
                if (signing_) verify_chunk(chunk_hash_.hex_digest());
            }
            continue;
        }
        auto line = take_line("Unexpected EOF in chunk size");
        if (!line) {
            // A signed stream must end with its signed final chunk: one cut short between
            // chunks would otherwise pass as complete.
            if (signing_) throw ChunkSignatureError();
            finished_ = true;  // the body stopped between chunks
            break;
        }
        auto parsed = chunk_size(*line);
        if (!parsed) throw ChunkedBodyError("Invalid chunk size: " + *line);
        if (signing_) {
            chunk_signature_ = chunk_signature(*line);
            // A signed stream needs a chunk-signature extension on every chunk header.
            if (chunk_signature_.empty()) throw ChunkSignatureError();
            chunk_hash_ = util::Sha256();
        }
        if (*parsed == 0) {
            // The final zero-size chunk is signed too, with EMPTY_SHA256 as its data hash.
            if (signing_) verify_chunk(EMPTY_SHA256);
            finished_ = true;
            // Trailer lines (checksums, trailer signature) up to the empty line or the end of
            // the body are read past; a signed trailer is checked on the way.
            read_trailers();
            drain_source();
            break;
        }
        chunk_left_ = *parsed;
    }
    return collected;
}

bool is_aws_chunked(const http::Request& request) {
    // A case-insensitive substring test, so "gzip,aws-chunked" also counts.
    return util::ascii_lower(request.headers.get_or("Content-Encoding")).find("aws-chunked") != std::string::npos;
}

ObjectBody::ObjectBody(http::Request& request) : raw_(request.body()) {
    if (is_aws_chunked(request) && !dynamic_cast<SignedChunkedBody*>(&raw_)) decoder_.emplace(raw_);
}

}  // namespace harlix::s3_api
