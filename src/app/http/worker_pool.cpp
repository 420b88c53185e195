/*
 * Runs posted jobs on a fixed set of threads. An idle thread parks its own Sleeper in sleeping_,
 * and submit() hands a job to the last parked one and wakes only that one, or queues the job when
 * none is parked.
 */
#include "app/http/worker_pool.hpp"

#include "util/futex.hpp"

namespace harlix::http {

WorkerPool::WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    // Each thread captures this, so the threads must be joined before the pool's members are
    // destroyed; the destructor does that through join().
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
    std::vector<Sleeper*> sleeping;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Parked workers are woken with no task and loop back, while busy workers first drain
        // queue_ because work() checks it before stopping_.
        sleeping.swap(sleeping_);
    }
    for (Sleeper* sleeper : sleeping) {
        sleeper->woken.store(1, std::memory_order_release);
        util::futex_wake(sleeper->woken, 1);
    }
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

void WorkerPool::submit(std::unique_ptr<Task> task) {
    std::unique_lock lock(mutex_);
    if (sleeping_.empty()) {
        queue_.push_back(std::move(task));
        return;
    }
    Sleeper* sleeper = sleeping_.back();
    sleeping_.pop_back();
    sleeper->task = std::move(task);
    lock.unlock();
    // The sleeper lives as long as its thread, which cannot end before it has taken this job.
    sleeper->woken.store(1, std::memory_order_release);
    util::futex_wake(sleeper->woken, 1);
}

void WorkerPool::work() {
    Sleeper self;
    for (;;) {
        std::unique_ptr<Task> task;
        {
            std::unique_lock lock(mutex_);
            if (!queue_.empty()) {
                task = std::move(queue_.front());
                queue_.pop_front();
            } else if (stopping_) {
                return;
            } else {
                self.woken.store(0, std::memory_order_relaxed);
                sleeping_.push_back(&self);
                lock.unlock();
                util::futex_wait_while(self.woken, 0);
                task = std::move(self.task);  // none when the pool stops
            }
        }
        if (task) task->run();
    }
}

}  // namespace harlix::http
