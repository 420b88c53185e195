// Shared flushes: a caller returns only after a flush that began after its call has ended, and
// learns of that flush's failure.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "storage/shared_flushes.hpp"

using harlix::storage::detail::SharedFlushes;

TEST(SharedFlushes, EveryCallerReturnsAfterAFlushThatSawItsWrite) {
    SharedFlushes<int> flushes;
    // Per key: writes made so far (numbered from 1), and the last write that an ended flush saw.
    std::atomic<int> writes[2]{};
    std::atomic<int> durable[2]{};
    std::atomic<int> flushes_run{0};
    std::atomic<int> early{0};  // callers that returned before their write was covered
    auto flush_of = [&](int key) {
        return [&, key] {
            const int seen = writes[key].load();
            ++flushes_run;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            int previous = durable[key].load();
            while (previous < seen && !durable[key].compare_exchange_weak(previous, seen)) {}
            return 0;
        };
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 24; ++t)
        threads.emplace_back([&, t] {
            // Two keys, so that flushes of one key run beside the other's.
            const int key = t % 2;
            for (int round = 0; round < 150; ++round) {
                const int mine = ++writes[key];
                if (flushes.run(key, flush_of(key)) != 0 || durable[key].load() < mine) ++early;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(early.load(), 0);
    EXPECT_GT(flushes_run.load(), 0);
}

TEST(SharedFlushes, AFailedFlushFailsTheCallersItCoveredAndNoLaterOne) {
    SharedFlushes<int> flushes;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> flush_count{0};
    // The first flush waits to be released and succeeds; every later one fails.
    auto flush = [&] {
        if (++flush_count == 1) {
            released.wait();
            return 0;
        }
        return EIO;
    };
    auto first = std::async(std::launch::async, [&] { return flushes.run(7, flush); });
    while (flush_count.load() == 0) std::this_thread::yield();
    // These arrive while the first flush runs, so only later flushes cover them.
    std::vector<std::future<int>> waiting;
    for (int i = 0; i < 8; ++i) waiting.push_back(std::async(std::launch::async, [&] { return flushes.run(7, flush); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    EXPECT_EQ(first.get(), 0);
    for (auto& result : waiting) EXPECT_EQ(result.get(), EIO);
    // A failure is not held against a caller that a later flush covers.
    EXPECT_EQ(flushes.run(7, [] { return 0; }), 0);
}
