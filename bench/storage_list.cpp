// Listing latency on a large bucket: the first page from a cold object index, later pages from
// the warm one, and the memory the index holds.
//
//   bench_storage_list [DIR] [OBJECTS]
//
// DIR is kept when given (a second run reuses the bucket instead of writing it again).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/object_storage.hpp"
#include "util/hash.hpp"

namespace fs = std::filesystem;
using namespace harlix;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * 4;
}

std::string key_of(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "d%02d/s%d/obj-%07d.dat", i % 100, (i / 100) % 10, i);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = argc > 1 ? argv[1] : fs::temp_directory_path() / ("harlix-bench-list-" + util::random_hex(4));
    int objects = argc > 2 ? std::atoi(argv[2]) : 100000;

    {
        storage::ObjectStorage engine(dir, {.durable = false});
        if (!engine.bucket_exists("big")) engine.create_bucket("big");
        auto have = engine.list_objects("big", {.max_keys = 0}).total_count;
        if (have < static_cast<std::uint64_t>(objects)) {
            auto start = Clock::now();
            for (int i = static_cast<int>(have); i < objects; ++i) {
                util::StringInputStream in("object body " + std::to_string(i));
                engine.put_object("big", key_of(i), in, {.metadata = storage::Metadata{{"content-type", "text/plain"}}});
            }
            std::printf("wrote %d objects in %.1f s\n", objects - static_cast<int>(have), ms_since(start) / 1000);
        }
        engine.list_objects("big", {.max_keys = 1});  // leaves a persisted ETag index behind
    }

    std::printf("bucket of %d objects in %s\n", objects, dir.c_str());
    for (int run = 0; run < 3; ++run) {
        storage::ObjectStorage engine(dir, {.durable = false});  // a process that just started
        long rss_before = resident_kib();
        auto start = Clock::now();
        auto page = engine.list_objects("big");
        double cold = ms_since(start);
        long rss_after = resident_kib();
        std::printf("cold index, ETag index on disk:    first page %7.1f ms (%zu keys, total %llu), index holds "
                    "~%ld KiB (%.0f bytes/key)\n",
                    cold, page.objects.size(), static_cast<unsigned long long>(page.total_count),
                    rss_after - rss_before, 1024.0 * static_cast<double>(rss_after - rss_before) / objects);
    }
    for (int run = 0; run < 3; ++run) {
        // A bucket never listed (or bulk-loaded since): no ETag index and nothing to start from.
        fs::remove(dir / ".harlix.sys/buckets/big/etag_index.json");
        fs::remove(dir / ".harlix.sys/buckets/big/etag_index.base.json");
        storage::ObjectStorage engine(dir, {.durable = false});
        auto start = Clock::now();
        auto page = engine.list_objects("big");
        double first = ms_since(start);
        // The rest of the walk, while the ETags not read yet are read in the background.
        std::vector<double> pages;
        for (auto token = page.next_continuation_token; token;) {
            auto page_start = Clock::now();
            auto next = engine.list_objects("big", {.max_keys = 1000, .continuation_token = token});
            pages.push_back(ms_since(page_start));
            token = next.next_continuation_token;
        }
        std::sort(pages.begin(), pages.end());
        std::printf("no ETag index at all:              first page %7.1f ms, later pages median %.2f ms, p99 %.2f "
                    "ms, max %.2f ms; walk %.0f ms\n",
                    first, pages[pages.size() / 2], pages[pages.size() * 99 / 100], pages.back(), ms_since(start));
    }
    for (int run = 0; run < 3; ++run) {
        storage::ObjectStorage engine(dir, {.durable = false});
        util::StringInputStream in("a write sets the ETag index aside");
        engine.put_object("big", "zz-touch", in);  // before this process has an index of its own
        auto start = Clock::now();
        auto page = engine.list_objects("big");
        std::printf("new process after a write:         first page %7.1f ms (%zu keys)\n", ms_since(start),
                    page.objects.size());
        engine.delete_object("big", "zz-touch");
    }

    {
        // The usual case in a running server: this process has listed the bucket before, then a
        // write (here, into one of the 1000 directories) updates its entry in this process's index.
        storage::ObjectStorage engine(dir, {.durable = false});
        engine.list_objects("big", {.max_keys = 1});
        for (int run = 0; run < 3; ++run) {
            std::string key = "d42/s7/new-" + std::to_string(run);
            util::StringInputStream in("a write kept in the index");
            engine.put_object("big", key, in);
            auto start = Clock::now();
            auto page = engine.list_objects("big");
            std::printf("same process after a write:        first page %7.1f ms (%zu keys)\n", ms_since(start),
                        page.objects.size());
            engine.delete_object("big", key);
        }
    }

    storage::ObjectStorage engine(dir, {.durable = false});
    engine.list_objects("big", {.max_keys = 1});
    std::vector<double> pages;
    std::optional<std::string> token;
    do {
        auto start = Clock::now();
        auto page = engine.list_objects("big", {.max_keys = 1000, .continuation_token = token});
        pages.push_back(ms_since(start));
        token = page.next_continuation_token;
    } while (token);
    std::sort(pages.begin(), pages.end());
    std::printf("warm index: %zu pages of 1000, median %.3f ms, max %.3f ms\n", pages.size(),
                pages[pages.size() / 2], pages.back());
    auto start = Clock::now();
    auto page = engine.list_objects("big", {.max_keys = 1000, .prefix = "d42/s7/"});
    std::printf("warm index, prefix page: %.3f ms (%zu keys of %llu)\n", ms_since(start), page.objects.size(),
                static_cast<unsigned long long>(page.total_count));

    if (argc <= 1) fs::remove_all(dir);
    return 0;
}
