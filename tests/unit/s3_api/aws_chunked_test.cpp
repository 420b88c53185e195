// The aws-chunked body decoder: framing, trailers of the unsigned-trailer form, and the framing
// errors that end a write.
#include <gtest/gtest.h>

#include "s3_api/aws_chunked.hpp"
#include "util/encoding.hpp"
#include "util/hash.hpp"
#include "util/stream.hpp"

namespace harlix::s3_test {
namespace {

using s3_api::AwsChunkedDecoder;
using s3_api::ChunkedBodyError;
using s3_api::ChunkSignatureError;
using s3_api::ChunkSigning;

// A source that hands out at most `step` bytes per read, as a slow network body does.
class TrickleStream final : public util::InputStream {
public:
    // Serves data_ in slices no larger than step, so a step of 1 splits every line and chunk
    // across reads.
    TrickleStream(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
    std::size_t read(char* buffer, std::size_t size) override {
        // pos_ never passes data_.size(), so the remaining count cannot wrap, and the read returns
        // 0 once everything has been handed out.
        std::size_t n = std::min({size, step_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, n, buffer);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

// Decodes `body` with reads of `read_size` bytes from a source giving `step` bytes at a time.
std::string decode(const std::string& body, std::size_t read_size = 4096, std::size_t step = 1 << 20) {
    // The default step of 1 << 20 is larger than any test body, so the whole body is available in
    // one source read.
    TrickleStream source(body, step);
    AwsChunkedDecoder decoder(source);
    std::string out;
    std::vector<char> buffer(read_size);
    while (std::size_t n = decoder.read(buffer.data(), buffer.size())) {
        out.append(buffer.data(), n);
        // The decoder is expected to fill the buffer even from a trickling source, so a short read
        // must be followed by 0.
        if (n < read_size) {  // short only at the end of the data
            EXPECT_EQ(decoder.read(buffer.data(), buffer.size()), 0u);
            break;
        }
    }
    // Every case checked this way must leave the decoder finished, even when the body ends without
    // a final chunk.
    EXPECT_TRUE(decoder.finished());
    return out;
}

// A fixed chunk-signature extension. Without a ChunkSigning, the decoder skips it without checking
// it.
const std::string SIG = ";chunk-signature=0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497";

TEST(AwsChunked, DecodesTheDataOfEveryFraming) {
    struct Case {
        std::string name;
        std::string body;
        std::string data;
    };
    // Chunk sizes are hex, may be upper-case and padded with spaces, and may carry ';' extensions.
    // Trailers are dropped. A missing final chunk, a missing last empty line or a cut-off trailer
    // is tolerated, and bytes after the final chunk are not returned.
    const std::vector<Case> cases = {
        {"signed chunks", "5" + SIG + "\r\nhello\r\n6" + SIG + "\r\n world\r\n0" + SIG + "\r\n\r\n", "hello world"},
        {"unsigned trailer with checksum",
         "5\r\nhello\r\n0\r\nx-amz-checksum-crc32:NhCmhg==\r\n\r\n", "hello"},
        {"signed trailer", "3\r\nabc\r\n0\r\nx-amz-checksum-crc32c:sOO8/Q==\r\nx-amz-trailer-signature:abcdef\r\n\r\n",
         "abc"},
        {"upper-case hex and spaces", " A ;x=y\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"final chunk without empty line", "2\r\nok\r\n0\r\n", "ok"},
        {"trailer cut off at the end", "2\r\nok\r\n0\r\nx-amz-checksum-crc32:AAAA", "ok"},
        {"no final chunk", "2\r\nok\r\n", "ok"},
        {"empty body", "", ""},
        {"only the final chunk", "0\r\n\r\n", ""},
        {"bytes after the final chunk are not data", "1\r\na\r\n0\r\n\r\nGARBAGE", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.body), c.data) << c.name;
        // The same body again, one byte per source read and three bytes per decoder read, so each
        // boundary falls inside a read.
        EXPECT_EQ(decode(c.body, 3, 1), c.data) << c.name << " (trickled, small reads)";
    }
}

TEST(AwsChunked, LargeChunksPassThroughWhateverTheReadSizes) {
    std::string data(200000, '\0');
    // Bytes cycle through 0 to 252, so the data contains zero bytes, CR and LF that the decoder
    // must not take as framing.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
    std::string body;
    // 200000 bytes give chunks of 65536, 65536, 65536 and 3392 bytes, with size lines "10000" and
    // "d40".
    for (std::size_t pos = 0; pos < data.size(); pos += 65536) {
        std::size_t n = std::min<std::size_t>(65536, data.size() - pos);
        char head[32];
        std::snprintf(head, sizeof head, "%zx", n);
        body += head + SIG + "\r\n" + data.substr(pos, n) + "\r\n";
    }
    body += "0" + SIG + "\r\n\r\n";
    EXPECT_EQ(decode(body, 65536), data);
    // Reads of 1000 bytes from a source giving 777 bytes at a time align with neither the chunks
    // nor each other.
    EXPECT_EQ(decode(body, 1000, 777), data);
}

TEST(AwsChunked, FramingErrorsFailWithTheirMessages) {
    struct Case {
        std::string body;
        std::string message;
    };
    // The bytes after a chunk's data must be CRLF, and end of input right after the data counts as
    // a missing CRLF, not as EOF. An empty size line, a sign or non-hex bytes are refused, with
    // the offending text echoed. A size line longer than MAX_CHUNK_LINE is refused before a CRLF
    // is ever seen.
    const std::vector<Case> cases = {
        {"5\r\nhell", "Unexpected EOF in chunk data"},           // one byte short of its size
        {"5\r\nhelloXY0\r\n\r\n", "Malformed chunk: missing CRLF"},
        {"5\r\nhello", "Malformed chunk: missing CRLF"},
        {"5\r\nhello\r\n3", "Unexpected EOF in chunk size"},
        {"zz\r\nhello\r\n", "Invalid chunk size: zz"},
        {"\r\nhello\r\n", "Invalid chunk size: "},
        {"-5\r\nhello\r\n", "Invalid chunk size: -5"},
        {"5\xc3\xa9\r\nhello\r\n", "Invalid chunk size: 5\xc3\xa9"},
        {std::string(s3_api::MAX_CHUNK_LINE + 10, '1'), "Chunk line too long"},
    };
    for (const auto& c : cases) {
        util::StringInputStream source(c.body);
        AwsChunkedDecoder decoder(source);
        try {
            // read_all must throw ChunkedBodyError. Returning normally is recorded as a failure.
            decoder.read_all();
            ADD_FAILURE() << "no failure for " << c.body.substr(0, 40);
        } catch (const ChunkedBodyError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.body.substr(0, 40);
        }
    }
}

TEST(AwsChunked, StaysFinishedOnceTheDataHasEnded) {
    util::StringInputStream source("1\r\nx\r\n0\r\n\r\n");
    AwsChunkedDecoder decoder(source);
    char buffer[8];
    // One data byte fits the 8-byte buffer, and every later read returns 0.
    EXPECT_EQ(decoder.read(buffer, sizeof buffer), 1u);
    EXPECT_EQ(decoder.read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(decoder.read(buffer, sizeof buffer), 0u);
}

// ---- signed streams

constexpr const char* EXAMPLE_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* EXAMPLE_DATE = "20130524T000000Z";
constexpr const char* EXAMPLE_SCOPE = "20130524/us-east-1/s3/aws4_request";
// The SHA-256 of empty input, placed in each chunk's string-to-sign between the previous signature
// and the hash of the chunk's data.
constexpr const char* EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The seed (the request's signature) of AWS's published streaming example: PUT
// /examplebucket/chunkObject.txt, 66560 bytes of 'a' sent in chunks of 65536 and 1024 bytes.
constexpr const char* EXAMPLE_SEED = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";

// hmac_sha256 returns raw bytes, which serve directly as the next key in example_signing_key and
// are hex-encoded here.
std::string hmac_hex(std::string_view key, std::string_view text) { return util::to_hex(util::hmac_sha256(key, text)); }

// kSigning of the example credential, derived here step by step.
std::string example_signing_key() {
    // The date step uses the day part of EXAMPLE_DATE, matching the first field of EXAMPLE_SCOPE.
    std::string key = util::hmac_sha256(std::string("AWS4") + EXAMPLE_SECRET, "20130524");
    for (const char* part : {"us-east-1", "s3", "aws4_request"}) key = util::hmac_sha256(key, part);
    return key;
}

ChunkSigning example_signing(bool trailer = false) {
    // The trailer flag makes the decoder expect a signed trailer after the final chunk.
    return ChunkSigning{example_signing_key(), EXAMPLE_DATE, EXAMPLE_SCOPE, EXAMPLE_SEED, trailer};
}

// A client's side of the chain, written from the published string-to-sign layout.
struct ChainSigner {
    // previous starts as the seed, and each signature replaces it, so each chunk's signature
    // depends on all the chunks before it.
    std::string previous = EXAMPLE_SEED;

    // Updates previous as a side effect, so calls must follow the order of the chunks in the body.
    std::string signature(const std::string& data) {
        previous = hmac_hex(example_signing_key(), std::string("AWS4-HMAC-SHA256-PAYLOAD\n") + EXAMPLE_DATE + "\n" +
                                                       EXAMPLE_SCOPE + "\n" + previous + "\n" + EMPTY_SHA256 + "\n" +
                                                       util::sha256_hex(data));
        return previous;
    }
    std::string chunk(const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx", data.size());
        // The size is lowercase hex without leading zeros. For empty data the result ends in two
        // CRLFs, the second being the empty line after the final chunk.
        return size + (";chunk-signature=" + signature(data)) + "\r\n" + data + "\r\n";
    }
    // Chains from the last chunk signature and does not update previous.
    std::string trailer_signature(const std::string& canonical) {
        return hmac_hex(example_signing_key(), std::string("AWS4-HMAC-SHA256-TRAILER\n") + EXAMPLE_DATE + "\n" +
                                                   EXAMPLE_SCOPE + "\n" + previous + "\n" + util::sha256_hex(canonical));
    }
};

// read_all throws ChunkSignatureError at the first signature that does not match.
std::string decode_signed(const std::string& body, ChunkSigning signing, std::size_t step = 1 << 20) {
    TrickleStream source(body, step);
    AwsChunkedDecoder decoder(source, std::move(signing));
    return decoder.read_all();
}

// The three signatures chain from the seed over 65536, 1024 and 0 bytes, and each must equal the
// published value.
TEST(AwsChunkedSigned, PublishedExampleChainVerifies) {
    ChainSigner signer;
    EXPECT_EQ(signer.signature(std::string(65536, 'a')), "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648");
    EXPECT_EQ(signer.signature(std::string(1024, 'a')), "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497");
    EXPECT_EQ(signer.signature(""), "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9");

    std::string body = "10000;chunk-signature=ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648\r\n" +
                       std::string(65536, 'a') +
                       "\r\n400;chunk-signature=0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497\r\n" +
                       std::string(1024, 'a') +
                       "\r\n0;chunk-signature=b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9\r\n\r\n";
    EXPECT_EQ(decode_signed(body, example_signing()), std::string(66560, 'a'));
    // A step of 999 cuts both the size lines and the chunk data across source reads.
    EXPECT_EQ(decode_signed(body, example_signing(), 999), std::string(66560, 'a'));
}

TEST(AwsChunkedSigned, EveryBreakOfTheChainIsRefused) {
    ChainSigner signer;
    const std::string first = signer.chunk("hello "), second = signer.chunk("world"), last = signer.chunk("");
    // The final CRLF is the empty line that ends the body.
    const std::string good = first + second + last + "\r\n";

    // Any character other than '0' becomes '0' and '0' becomes '1', so the character always
    // changes.
    auto flip = [](std::string text, std::size_t pos) {
        text[pos] = text[pos] == '0' ? '1' : '0';
        return text;
    };
    // first_data is the index of the first data byte, and first_sig is the index of the first
    // signature digit.
    const std::size_t first_data = first.find("\r\n") + 2;
    const std::size_t first_sig = first.find('=') + 1;
    struct Case {
        std::string name;
        std::string body;
        bool accepted;
    };
    // Order matters because each signature covers the one before it. Unlike the unsigned cases, a
    // signed body that ends without its final chunk is refused. Hex digits are compared as
    // lowercase only.
    const std::vector<Case> cases = {
        {"good chain", good, true},
        {"a data byte flipped", flip(first, first_data + 2) + second + last + "\r\n", false},
        {"a signature digit flipped", flip(first, first_sig + 5) + second + last + "\r\n", false},
        {"a chunk without its signature", first + "5\r\nworld\r\n" + last + "\r\n", false},
        {"an empty chunk signature", first + "5;chunk-signature=\r\nworld\r\n" + last + "\r\n", false},
        {"chunks in another order", second + first + last + "\r\n", false},
        {"a chunk left out", first + last + "\r\n", false},
        {"final chunk signature wrong", first + second + flip(last, last.size() - 4) + "\r\n", false},
        {"final chunk missing", first + second, false},
        {"upper-case signature", first.substr(0, first_sig) + util::ascii_upper(first.substr(first_sig, 64)) +
                                     first.substr(first_sig + 64) + second + last + "\r\n",
         false},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {std::size_t(1) << 20, std::size_t(3)}) {
            try {
                // An accepted body must decode to "hello world". A refused one must throw
                // ChunkSignatureError with code SignatureDoesNotMatch and status 403. A bad body
                // that does not throw fails through EXPECT_TRUE.
                EXPECT_EQ(decode_signed(c.body, example_signing(), step), "hello world") << c.name;
                EXPECT_TRUE(c.accepted) << c.name << ": accepted";
            } catch (const ChunkSignatureError& e) {
                EXPECT_FALSE(c.accepted) << c.name << ": refused";
                EXPECT_EQ(e.code(), "SignatureDoesNotMatch");
                EXPECT_EQ(e.status(), 403);
            }
        }
    }
    // The same chain under another seed (another request's signature) is refused.
    ChunkSigning other = example_signing();
    // A seed of 64 'f' digits differs from EXAMPLE_SEED, so the first chunk signature no longer
    // matches.
    other.seed_signature = std::string(64, 'f');
    EXPECT_THROW(decode_signed(good, other), ChunkSignatureError);
}

TEST(AwsChunkedSigned, SignedTrailerIsChecked) {
    ChainSigner signer;
    // In this form the final chunk's header line is followed directly by the trailer lines.
    std::string chunks = signer.chunk("abc");
    chunks += signer.chunk("");
    // chunk("") ends with CRLF, no data, then CRLF. Dropping the last two bytes leaves the final
    // header line ending in its own CRLF, directly followed by the trailer.
    chunks.resize(chunks.size() - 2);
    const std::string trailer = "x-amz-checksum-crc32c:sOO8/Q==";
    // The trailer is hashed as "name:value" followed by a newline.
    const std::string signature = signer.trailer_signature(trailer + "\n");
    struct Case {
        std::string name;
        std::string tail;
        bool accepted;
    };
    // A changed value under the old signature is refused, and with the trailer flag set a missing
    // trailer signature is refused too.
    const std::vector<Case> cases = {
        {"signed trailer", trailer + "\r\nx-amz-trailer-signature:" + signature + "\r\n\r\n", true},
        {"trailer value changed", "x-amz-checksum-crc32c:AAAAAA==\r\nx-amz-trailer-signature:" + signature + "\r\n\r\n",
         false},
        {"trailer signature missing", trailer + "\r\n\r\n", false},
        {"trailer signature wrong", trailer + "\r\nx-amz-trailer-signature:" + std::string(64, '0') + "\r\n\r\n",
         false},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(decode_signed(chunks + c.tail, example_signing(/*trailer=*/true)), "abc") << c.name;
            EXPECT_TRUE(c.accepted) << c.name << ": accepted";
        } catch (const ChunkSignatureError&) {
            EXPECT_FALSE(c.accepted) << c.name << ": refused";
        }
    }
}

TEST(AwsChunkedSigned, ReadsTheSourceToItsEndAfterTheFinalChunk) {
    // A check on the raw body (its digest) sees its end only if the decoder reads that far.
    std::size_t left = 0;
    // Hands out five bytes per read and writes how many bytes remain into the caller's left.
    class Tail final : public util::InputStream {
    public:
        Tail(std::string data, std::size_t& left) : data_(std::move(data)), left_(left) {}
        std::size_t read(char* buffer, std::size_t size) override {
            std::size_t n = std::min({size, std::size_t(5), data_.size() - pos_});
            std::copy_n(data_.data() + pos_, n, buffer);
            pos_ += n;
            left_ = data_.size() - pos_;
            return n;
        }

    private:
        std::string data_;
        std::size_t& left_;
        std::size_t pos_ = 0;
    } source("2\r\nok\r\n0\r\nx-amz-checksum-crc32:AAAA\r\n\r\nextra bytes", left);
    AwsChunkedDecoder decoder(source);
    EXPECT_EQ(decoder.read_all(), "ok");
    // left reaching 0 shows the decoder also drained the trailer and the "extra bytes", although
    // only "ok" is returned.
    EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace harlix::s3_test
