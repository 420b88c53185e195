// harlix_fill_bucket: places COUNT small objects into a bucket of a storage root through the
// storage engine itself, without flushes, for the listing benchmark (filling 100,000 keys over
// HTTP with durable writes would take most of the run). Run it while no server uses the root.
//
//   harlix_fill_bucket ROOT BUCKET COUNT [PREFIX] [SIZE_BYTES]
//
// Keys are PREFIX followed by the zero-padded index ("k/0000042"), the same names the load
// generator's fill mode gives, so both servers list the same keys.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "storage/object_storage.hpp"
#include "util/stream.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: harlix_fill_bucket ROOT BUCKET COUNT [PREFIX] [SIZE_BYTES]\n");
        return 2;
    }
    std::string bucket = argv[2];
    long count = std::atol(argv[3]);
    std::string prefix = argc > 4 ? argv[4] : "k/";
    std::size_t size = argc > 5 ? static_cast<std::size_t>(std::atol(argv[5])) : 64;
    try {
        harlix::storage::ObjectStorage engine(argv[1], {.durable = false});
        if (!engine.bucket_exists(bucket)) engine.create_bucket(bucket);
        std::string body(size, 'x');
        for (long i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%07ld", i);
            harlix::util::StringInputStream in(body);
            engine.put_object(bucket, prefix + name, in, {});
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "harlix_fill_bucket: %s\n", e.what());
        return 1;
    }
    return 0;
}
