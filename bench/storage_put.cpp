// What the durability flushes cost a small PUT, and how much memory a large PUT holds.
//
//   bench_storage_put [DIR] [COUNT] [SIZE_BYTES] [LARGE_MIB]
//
// Writes COUNT objects of SIZE_BYTES with flushes on and then off (alternating rounds, so that
// neither mode gets the quieter minutes of a shared machine), prints the latency per object, then
// streams one object of LARGE_MIB MiB (0 skips it) and prints the peak resident memory it added.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "storage/object_storage.hpp"
#include "util/hash.hpp"

namespace fs = std::filesystem;
using namespace harlix;
using Clock = std::chrono::steady_clock;

namespace {

// Generates `size` bytes without holding them: the body of a client that uploads a large file.
class PatternStream final : public util::InputStream {
public:
    explicit PatternStream(std::uint64_t size) : left_(size) {}
    std::size_t read(char* buffer, std::size_t size) override {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
        for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>((offset_ + i) * 131);
        offset_ += n;
        left_ -= n;
        return n;
    }

private:
    std::uint64_t left_;
    std::uint64_t offset_ = 0;
};

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = argc > 1 ? argv[1] : fs::temp_directory_path() / ("harlix-bench-put-" + util::random_hex(4));
    int count = argc > 2 ? std::atoi(argv[2]) : 2000;
    std::size_t size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4096;
    std::uint64_t large_mib = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1024;

    std::string body(size, 'x');
    storage::ObjectStorage durable(dir, {.durable = true});
    storage::ObjectStorage fast(dir, {.durable = false});
    durable.create_bucket("bench");

    std::vector<double> with_flush, without_flush;
    constexpr int rounds = 10;
    for (int round = 0; round < rounds; ++round) {
        for (int mode = 0; mode < 2; ++mode) {
            storage::ObjectStorage& engine = mode == 0 ? durable : fast;
            std::vector<double>& samples = mode == 0 ? with_flush : without_flush;
            for (int i = round * count / rounds; i < (round + 1) * count / rounds; ++i) {
                util::StringInputStream in(body);
                std::string key = (mode == 0 ? "d/" : "f/") + std::to_string(i % 100) + "/obj" + std::to_string(i);
                auto start = Clock::now();
                engine.put_object("bench", key, in);
                samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
    }
    auto report = [&](const char* label, const std::vector<double>& s) {
        double sum = 0;
        for (double v : s) sum += v;
        std::printf("%-16s n=%zu  mean %8.1f us  median %8.1f us  p99 %8.1f us  (%6.0f puts/s on one thread)\n",
                    label, s.size(), sum / static_cast<double>(s.size()), percentile(s, 0.5), percentile(s, 0.99),
                    1e6 * static_cast<double>(s.size()) / sum);
    };
    std::printf("PUT of %zu-byte objects into %s\n", size, dir.c_str());
    report("flushes on", with_flush);
    report("flushes off", without_flush);

    if (large_mib > 0) {
        long before = peak_rss_kib();
        PatternStream in(large_mib << 20);
        auto start = Clock::now();
        auto meta = fast.put_object("bench", "large", in);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        long after = peak_rss_kib();
        std::printf("PUT of %llu MiB: %.2f s (%.0f MiB/s), etag %s, peak RSS %ld KiB before, %ld KiB after "
                    "(+%ld KiB)\n",
                    static_cast<unsigned long long>(large_mib), seconds, static_cast<double>(large_mib) / seconds,
                    meta.etag.c_str(), before, after, after - before);
        fast.delete_object("bench", "large");
    }
    if (argc <= 1) fs::remove_all(dir);
    return 0;
}
