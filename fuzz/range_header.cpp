// The Range and If-Range headers of a GET against an object of any size: a partial answer
// always lies inside the object and says so in its Content-Range.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "s3_api/object_headers.hpp"

using namespace harlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Small sizes, the edges of 64 bits and anything between.
    std::uint64_t object_size = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: object_size = in.ConsumeIntegralInRange<std::uint64_t>(0, 16); break;
        case 1: object_size = UINT64_MAX - in.ConsumeIntegralInRange<std::uint64_t>(0, 16); break;
        default: object_size = in.ConsumeIntegral<std::uint64_t>(); break;
    }
    const std::string validator = in.ConsumeRandomLengthString(64);
    const std::string range = in.ConsumeRemainingBytesAsString();

    const s3_api::RangeAnswer answer = s3_api::evaluate_range(range, object_size);
    if (answer.kind == s3_api::RangeAnswer::Kind::partial) {
        if (answer.length == 0 || answer.offset >= object_size || answer.length > object_size - answer.offset)
            std::abort();
        (void)s3_api::content_range(answer, object_size);
    }
    (void)s3_api::if_range_matches(validator, "d41d8cd98f00b204e9800998ecf8427e", util::SystemTime{});
    (void)s3_api::if_range_matches(validator, range, std::nullopt);
    return 0;
}
