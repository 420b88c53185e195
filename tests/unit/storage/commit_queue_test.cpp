// The commit queue: a section runs only after a flush that began after its commit was asked for,
// and the commit returns only after a flush that began after the section; failures reach the
// writers they concern and no others.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "storage/commit_queue.hpp"

using harlix::storage::CommitQueue;

namespace {

// Flushes numbered from 1, one at a time; each takes a little while, so writers pile up.
struct CountingFlush {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::atomic<int> fail_from{0};  // flushes from this number on fail (0: none)

    void operator()() {
        const int mine = ++started;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        ended = mine;
        if (fail_from != 0 && mine >= fail_from) throw std::runtime_error("flush failed");
    }
};

}  // namespace

TEST(CommitQueueTest, EverySectionSitsBetweenTwoFlushesOfItsOwn) {
    CountingFlush flush;
    std::atomic<int> wrong{0};
    std::atomic<int> sections{0};
    {
        CommitQueue queue([&] { flush(); });
        std::vector<std::thread> writers;
        for (int t = 0; t < 16; ++t)
            writers.emplace_back([&] {
                for (int round = 0; round < 40; ++round) {
                    const int before_call = flush.started.load();
                    int after_section = 0;
                    queue.commit([&] {
                        // A flush that began after the call has ended: it is numbered past `before_call`.
                        if (flush.ended.load() <= before_call) ++wrong;
                        after_section = flush.started.load();
                        ++sections;
                    });
                    if (flush.ended.load() <= after_section) ++wrong;
                }
            });
        for (auto& writer : writers) writer.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(sections.load(), 16 * 40);
    // Shared: far fewer flushes than the two per commit that writers on their own would make.
    EXPECT_LT(flush.started.load(), 16 * 40);
}

TEST(CommitQueueTest, FailuresReachTheWritersTheyConcern) {
    CountingFlush flush;
    CommitQueue queue([&] { flush(); });

    // A section that throws fails its own commit, with its own exception.
    EXPECT_THROW(queue.commit([] { throw std::invalid_argument("section"); }), std::invalid_argument);
    // The queue goes on.
    bool ran = false;
    queue.commit([&] { ran = true; });
    EXPECT_TRUE(ran);

    // A flush after the section fails the commit, although the section ran.
    ran = false;
    EXPECT_THROW(queue.commit([&] {
        ran = true;
        flush.fail_from = flush.started + 1;
    }), std::runtime_error);
    EXPECT_TRUE(ran);

    // A flush before the section fails the commit, and the section does not run.
    ran = false;
    flush.fail_from = flush.started + 1;
    EXPECT_THROW(queue.commit([&] { ran = true; }), std::runtime_error);
    EXPECT_FALSE(ran);

    flush.fail_from = 0;
    queue.commit([&] { ran = true; });
    EXPECT_TRUE(ran);
}
