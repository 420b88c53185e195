// How many small objects per second this disk can take durably, with no HTTP, no signatures and
// no hashing in the way: the ceiling for a durable small PUT on this machine.
//
//   harlix_disk_ceiling DIR [THREADS] [SECONDS] [SIZE_BYTES] [FILES_PER_OBJECT]
//
// Each thread stores objects one after another, each with the least a durable store must do:
// write FILES_PER_OBJECT new temporary files (the content, and its metadata beside it), flush
// them, put them in place, flush the new names, and only then count the object. The temporary
// files and their moves are Harlix's own (unnamed files linked into place where the file system
// allows), and flushes are shared between the threads as Harlix shares them (one syncfs serves
// every writer that waits for it). Prints one
// JSON line (a failure goes to stderr, with exit status 1); the files stay in DIR for the caller to
// remove.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "storage/internal.hpp"
#include "storage/temp_file.hpp"
#include "util/fs.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using harlix::storage::TempFile;
using harlix::util::UniqueFd;

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

UniqueFd open_dir(const fs::path& path) {
    fs::create_directories(path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    check(static_cast<bool>(fd), "open " + path.string());
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [THREADS] [SECONDS] [SIZE_BYTES] [FILES_PER_OBJECT]\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    const int threads = argc > 2 ? std::atoi(argv[2]) : 32;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 8.0;
    const std::size_t size = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 4096;
    const int files = argc > 5 ? std::atoi(argv[5]) : 2;
    if (threads < 1 || seconds <= 0 || files < 1) {
        std::fprintf(stderr, "threads and files must be at least 1, seconds above 0\n");
        return 2;
    }

    try {
        // Temporary files in one folder, content in another and metadata in a third, as a store
        // keeps them.
        const UniqueFd root = open_dir(dir);
        open_dir(dir / "tmp");
        std::vector<UniqueFd> places;
        for (int f = 0; f < files; ++f) places.push_back(open_dir(dir / ("place-" + std::to_string(f))));

        const std::string body(size, 'x');
        std::atomic<std::uint64_t> stored{0};
        std::atomic<bool> failed{false};
        std::string failure;
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        const auto started = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                try {
                    for (std::uint64_t i = 0; Clock::now() < deadline && !failed; ++i) {
                        const std::string name = std::to_string(t) + "-" + std::to_string(i);
                        std::vector<TempFile> temps;
                        for (int f = 0; f < files; ++f) {
                            temps.push_back(TempFile::create_unnamed(dir / "tmp"));
                            check(::write(temps.back().fd(), body.data(), body.size()) == static_cast<ssize_t>(body.size()),
                                  "write");
                        }
                        harlix::storage::detail::flush_file_system(root.get());
                        for (int f = 0; f < files; ++f) {
                            errno = temps[f].move_to(places[f].get(), name.c_str());
                            check(errno == 0, "move " + name);
                        }
                        harlix::storage::detail::flush_file_system(root.get());
                        ++stored;
                    }
                } catch (const std::exception& e) {
                    if (!failed.exchange(true)) failure = e.what();
                }
            });
        }
        for (auto& w : workers) w.join();
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        if (failed) throw std::runtime_error(failure);
        std::printf("{\"objects\":%llu,\"seconds\":%.3f,\"objects_per_s\":%.1f,\"threads\":%d,\"size\":%zu,"
                    "\"files_per_object\":%d}\n",
                    static_cast<unsigned long long>(stored.load()), elapsed, static_cast<double>(stored) / elapsed,
                    threads, size, files);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
