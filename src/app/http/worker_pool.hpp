#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace harlix::http {

// The threads that run request handlers. A job goes straight to the worker that went idle last
// (its caches are the warmest) and wakes only that one; with no worker idle it waits in a queue
// that busy workers drain. A general-purpose pool woke threads in a chain and had them queue for
// its lock: several futex calls for every request.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    template <class F>
    void post(F job) {
        submit(std::make_unique<Job<F>>(std::move(job)));
    }

    // Runs the jobs still queued (and any they post), then ends the threads. Idempotent.
    void join();

private:
    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Job final : Task {
        explicit Job(F&& f) : f(std::move(f)) {}
        void run() override { f(); }
        F f;
    };
    // A sleeping worker: `woken` turns 1 when a job (or the end) is handed to it.
    struct Sleeper {
        std::atomic<std::uint32_t> woken{0};
        std::unique_ptr<Task> task;
    };

    void submit(std::unique_ptr<Task> task);
    void work();

    std::mutex mutex_;
    std::deque<std::unique_ptr<Task>> queue_;
    std::vector<Sleeper*> sleeping_;  // the last to fall asleep at the back
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace harlix::http
