// The aws-chunked body decoder over a body held in memory, unsigned and with a signing chain.
// The same body read with two different buffer sizes must decode to the same bytes or fail the
// same way: the framing may not depend on how the reader happens to ask for it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "s3_api/aws_chunked.hpp"
#include "util/stream.hpp"

using namespace harlix;

namespace {

struct Outcome {
    std::string data;
    std::string error;  // empty when the body decoded
    bool operator==(const Outcome&) const = default;
};

Outcome decode(const std::string& body, std::size_t block, const std::optional<s3_api::ChunkSigning>& signing) {
    util::StringInputStream source(body);
    s3_api::AwsChunkedDecoder decoder(source, signing);
    Outcome out;
    std::vector<char> buffer(block);
    try {
        while (std::size_t n = decoder.read(buffer.data(), buffer.size())) {
            out.data.append(buffer.data(), n);
            if (out.data.size() > body.size()) std::abort();  // data never outgrows its framing
        }
        if (decoder.read(buffer.data(), buffer.size()) != 0) std::abort();  // the end stays the end
    } catch (const s3_api::ChunkedBodyError& e) {
        out.error = e.what();
    } catch (const s3_api::ChunkSignatureError& e) {
        out.error = e.what();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t small_block = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    const bool signed_stream = in.ConsumeBool();
    const bool trailer = in.ConsumeBool();
    const std::string body = in.ConsumeRemainingBytesAsString();

    std::optional<s3_api::ChunkSigning> signing;
    if (signed_stream) {
        signing = s3_api::ChunkSigning{std::string(32, 'k'), "20240102T030405Z", "20240102/us-east-1/s3/aws4_request",
                                       std::string(64, '0'), trailer};
    }
    const Outcome whole = decode(body, 65536, signing);
    const Outcome pieces = decode(body, small_block, signing);
    // A failure may come after different amounts of data were handed out, but not differ in kind.
    if (whole.error != pieces.error) std::abort();
    if (whole.error.empty() && whole.data != pieces.data) std::abort();
    return 0;
}
