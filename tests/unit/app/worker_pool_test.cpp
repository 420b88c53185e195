// The handlers' worker pool: every job runs once, on a worker, including jobs posted while all
// workers are busy, jobs posted by jobs, and those still queued when the pool is joined.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/http/worker_pool.hpp"

using harlix::http::WorkerPool;

TEST(WorkerPool, RunsEveryJobOnceFromManyPostersWithMoveOnlyCaptures) {
    constexpr int posters = 4;
    constexpr int jobs_each = 5000;
    std::vector<std::atomic<int>> runs(posters * jobs_each);
    std::mutex ids_mutex;
    std::set<std::thread::id> workers_seen;
    {
        WorkerPool pool(6);
        std::vector<std::thread> threads;
        for (int p = 0; p < posters; ++p)
            threads.emplace_back([&, p] {
                for (int i = 0; i < jobs_each; ++i) {
                    auto index = std::make_unique<int>(p * jobs_each + i);
                    pool.post([&, index = std::move(index)] {
                        ++runs[static_cast<std::size_t>(*index)];
                        std::lock_guard lock(ids_mutex);
                        workers_seen.insert(std::this_thread::get_id());
                    });
                }
            });
        for (auto& thread : threads) thread.join();
    }  // the pool's end runs what is still queued
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
    EXPECT_LE(workers_seen.size(), 6u);
    EXPECT_EQ(workers_seen.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, JobsPostedWhileAllWorkersAreBusyAndByJobsAllRun) {
    std::atomic<int> done{0};
    std::atomic<bool> release{false};
    WorkerPool pool(2);
    // Both workers block until released, so the next jobs can only wait in the queue.
    for (int i = 0; i < 2; ++i)
        pool.post([&] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++done;
        });
    for (int i = 0; i < 10; ++i)
        pool.post([&] {
            pool.post([&] { ++done; });  // a job that posts another, as a handler hands its answer on
            ++done;
        });
    release = true;
    pool.join();
    EXPECT_EQ(done.load(), 2 + 10 + 10);
}
