// The aws-chunked body decoder: framing, trailers of the unsigned-trailer form, and the framing
// errors that end a write.
#include <gtest/gtest.h>

#include "s3_api/aws_chunked.hpp"
#include "util/stream.hpp"

namespace harlix::s3_test {
namespace {

using s3_api::AwsChunkedDecoder;
using s3_api::ChunkedBodyError;

// A source that hands out at most `step` bytes per read, as a slow network body does.
class TrickleStream final : public util::InputStream {
public:
    TrickleStream(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
    std::size_t read(char* buffer, std::size_t size) override {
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
    TrickleStream source(body, step);
    AwsChunkedDecoder decoder(source);
    std::string out;
    std::vector<char> buffer(read_size);
    while (std::size_t n = decoder.read(buffer.data(), buffer.size())) {
        out.append(buffer.data(), n);
        if (n < read_size) {  // short only at the end of the data
            EXPECT_EQ(decoder.read(buffer.data(), buffer.size()), 0u);
            break;
        }
    }
    EXPECT_TRUE(decoder.finished());
    return out;
}

const std::string SIG = ";chunk-signature=0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497";

TEST(AwsChunked, DecodesTheDataOfEveryFraming) {
    struct Case {
        std::string name;
        std::string body;
        std::string data;
    };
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
        EXPECT_EQ(decode(c.body, 3, 1), c.data) << c.name << " (trickled, small reads)";
    }
}

TEST(AwsChunked, LargeChunksPassThroughWhateverTheReadSizes) {
    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
    std::string body;
    for (std::size_t pos = 0; pos < data.size(); pos += 65536) {
        std::size_t n = std::min<std::size_t>(65536, data.size() - pos);
        char head[32];
        std::snprintf(head, sizeof head, "%zx", n);
        body += head + SIG + "\r\n" + data.substr(pos, n) + "\r\n";
    }
    body += "0" + SIG + "\r\n\r\n";
    EXPECT_EQ(decode(body, 65536), data);
    EXPECT_EQ(decode(body, 1000, 777), data);
}

TEST(AwsChunked, FramingErrorsFailWithTheirMessages) {
    struct Case {
        std::string body;
        std::string message;
    };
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
    EXPECT_EQ(decoder.read(buffer, sizeof buffer), 1u);
    EXPECT_EQ(decoder.read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(decoder.read(buffer, sizeof buffer), 0u);
}

}  // namespace
}  // namespace harlix::s3_test
