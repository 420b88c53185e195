/*
 * Makes the request body fit for signature checks: body_sha256 reads it once, hashing and keeping
 * a copy in memory or, past BODY_MEMORY_LIMIT, in a temporary file, then swaps in a ReplayableBody
 * that re-reads the copy and remembers the digest. bind_payload then wraps the body so later reads
 * are checked against the signed payload hash, either by DigestCheckedBody or by
 * SignedChunkedBody. The wrappers are recognised by dynamic_cast, which lets a second signature
 * check of the same request reuse the digest and skip binding twice.
 */
#include "s3_api/payload.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "storage/temp_file.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"

namespace harlix::s3_api {
namespace {

// A body that was read once for hashing and can now be read again from its start; it knows
// its digest, so a second signature check does not read it again.
class ReplayableBody final : public util::InputStream {
public:
    ReplayableBody(std::string memory, std::optional<storage::TempFile> file, std::string sha256)
        : memory_(std::move(memory)), file_(std::move(file)), sha256_(std::move(sha256)) {}

    // At the end offset_ equals the memory size, so n is 0 and the read reports the end.
    std::size_t read(char* buffer, std::size_t size) override {
        if (!file_) {
            std::size_t n = std::min(size, memory_.size() - offset_);
            std::copy_n(memory_.data() + offset_, n, buffer);
            offset_ += n;
            return n;
        }
        for (;;) {
            // pread at the tracked offset reads from the start of the spool file regardless of the
            // descriptor's position after writing; an interrupted read is retried.
            ssize_t n = ::pread(file_->fd(), buffer, size, static_cast<off_t>(offset_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "read spooled body");
            offset_ += static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
        }
    }

    const std::string& sha256() const { return sha256_; }

private:
    std::string memory_;
    // The file is used only when the body went past BODY_MEMORY_LIMIT; memory_ is empty then.
    std::optional<storage::TempFile> file_;  // removed when the body goes away
    std::string sha256_;
    std::size_t offset_ = 0;
};

// A body hashed as it is read; the end of the data is only reported when the digest matches.
class DigestCheckedBody final : public util::InputStream {
public:
    DigestCheckedBody(std::unique_ptr<util::InputStream> inner, std::string expected)
        : inner_(std::move(inner)), expected_(std::move(expected)) {}

    std::size_t read(char* buffer, std::size_t size) override {
        // After a mismatch every further read throws, so the caller can never see a normal end.
        if (mismatch_) throw ContentSha256Mismatch();
        // A zero-size request returns 0 without being taken as the end of data, which would
        // otherwise trigger the digest check too early.
        if (size == 0) return 0;
        std::size_t n = inner_->read(buffer, size);
        if (n > 0) {
            hash_.update(buffer, n);
            return n;
        }
        // The digest is computed once, at the first read that finds the inner stream exhausted.
        if (!checked_) {
            checked_ = true;
            // The digests are public values, so a plain comparison is fine here.
            mismatch_ = hash_.hex_digest() != expected_;
        }
        if (mismatch_) throw ContentSha256Mismatch();
        return 0;
    }

private:
    std::unique_ptr<util::InputStream> inner_;
    std::string expected_;  // lowercase hex
    util::Sha256 hash_;
    bool checked_ = false;
    bool mismatch_ = false;
};

}  // namespace

bool is_hex_sha256(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

void bind_payload(http::Request& request, std::string_view payload_hash, ChunkSigning signing) {
    auto& current = request.body();
    if (dynamic_cast<DigestCheckedBody*>(&current) || dynamic_cast<SignedChunkedBody*>(&current)) return;
    if (is_hex_sha256(payload_hash)) {
        // The expected digest is lower-cased to match the lowercase form hex_digest produces.
        request.replace_body(std::make_unique<DigestCheckedBody>(request.take_body(), util::ascii_lower(payload_hash)));
    } else if (payload_hash == STREAMING_SIGNED_PAYLOAD || payload_hash == STREAMING_SIGNED_PAYLOAD_TRAILER) {
        // Only the -TRAILER form expects a trailer after the final chunk.
        signing.trailer = payload_hash == STREAMING_SIGNED_PAYLOAD_TRAILER;
        request.replace_body(std::make_unique<SignedChunkedBody>(request.take_body(), std::move(signing)));
    }
}

std::string body_sha256(http::Request& request, const std::filesystem::path& spool_dir) {
    // A body already replaced by an earlier call returns its stored digest without reading.
    if (auto* replayable = dynamic_cast<ReplayableBody*>(&request.body())) return replayable->sha256();

    util::Sha256 hash;
    std::string memory;
    std::optional<storage::TempFile> file;
    std::vector<char> buffer(65536);
    auto& in = request.body();
    for (;;) {
        std::size_t n = in.read(buffer.data(), buffer.size());
        if (n == 0) break;
        std::string_view block(buffer.data(), n);
        hash.update(block);
        // Blocks stay in memory while the total fits the limit: with 64 KiB reads and a 1 MiB
        // limit, sixteen full blocks fill memory exactly and the seventeenth starts the spool
        // file.
        if (!file && memory.size() + n <= BODY_MEMORY_LIMIT) {
            memory.append(block);
            continue;
        }
        if (!file) {
            // The bytes gathered so far go to the file first, keeping the order; swapping with an
            // empty string releases the memory.
            file.emplace(storage::TempFile::create(spool_dir));
            util::write_all(file->fd(), memory);
            std::string().swap(memory);
        }
        util::write_all(file->fd(), block);
    }
    std::string digest = hash.hex_digest();
    // The operation later reads the same bytes from the beginning of this replacement.
    request.replace_body(std::make_unique<ReplayableBody>(std::move(memory), std::move(file), digest));
    return digest;
}

}  // namespace harlix::s3_api
