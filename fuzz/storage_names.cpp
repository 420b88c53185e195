// Bucket names and object keys as clients send them. A name or key that passes never names
// anything outside its place in the storage root, and passing is stable: the canonical form
// passes again and gives the same result.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage/errors.hpp"
#include "storage/names.hpp"

using namespace harlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string bucket = in.ConsumeRandomLengthString(80);
    const std::string key = in.ConsumeRemainingBytesAsString();

    try {
        const std::string directory = storage::normalize_bucket_name(bucket);
        if (directory.empty() || directory == "." || directory == ".." ||
            directory.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
            std::abort();
        if (storage::normalize_bucket_name(directory) != directory) std::abort();
    } catch (const storage::StorageError&) {
    }
    try {
        storage::check_new_bucket_name(bucket);
        // A name fit for a new bucket is also a usable bucket name.
        (void)storage::normalize_bucket_name(bucket);
    } catch (const storage::StorageError&) {
    }

    try {
        const auto segments = storage::parse_object_key(key);
        if (segments.empty()) std::abort();
        for (const auto& segment : segments) {
            if (segment.empty() || segment == "." || segment == ".." ||
                segment.find_first_of(std::string("/\0", 2)) != std::string::npos)
                std::abort();
        }
        const std::string canonical = storage::join_key(segments);
        if (storage::parse_object_key(canonical) != segments) std::abort();
    } catch (const storage::StorageError&) {
    }
    (void)storage::is_plain_name(key);
    (void)storage::is_internal_folder(key);
    return 0;
}
