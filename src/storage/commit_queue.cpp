#include "storage/commit_queue.hpp"

#include <pthread.h>

#include "util/futex.hpp"

namespace harlix::storage {

CommitQueue::CommitQueue(std::function<void()> flush) : flush_(std::move(flush)) {}

CommitQueue::~CommitQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void CommitQueue::submit(Item& item) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        queue_.push_back(&item);
        wake = idle_;  // a busy thread takes the queue when its flush ends
    }
    if (wake) wake_.notify_one();
    util::futex_wait_while(item.done, 0);
    if (item.error) std::rethrow_exception(item.error);
}

void CommitQueue::finish(Item& item, std::exception_ptr error) {
    if (error && !item.error) item.error = std::move(error);
    item.done.store(1, std::memory_order_release);
    util::futex_wake(item.done);
}

void CommitQueue::run() {
    ::pthread_setname_np(::pthread_self(), "harlix-commit");  // for top -H and perf
    std::vector<Item*> batch;
    std::vector<Item*> placed;  // sections run, waiting for the flush of their renames
    std::vector<Item*> covered;  // renames flushed, to be let go
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            idle_ = true;
            wake_.wait(lock, [&] { return !queue_.empty() || !placed.empty() || stopping_; });
            idle_ = false;
            if (stopping_ && queue_.empty() && placed.empty()) return;
            batch.swap(queue_);
        }
        // One flush covers the content of this batch and the renames of the one before.
        std::exception_ptr failure;
        try {
            flush_();
        } catch (...) {
            failure = std::current_exception();
        }
        // The writers whose renames this flush covered are let go after this batch's sections:
        // woken before them, they took the processors from this thread while it had renames to do.
        covered.swap(placed);
        for (Item* item : batch) {
            if (failure) {
                finish(*item, failure);
                continue;
            }
            try {
                item->call(item->target);
                placed.push_back(item);
            } catch (...) {
                finish(*item, std::current_exception());
            }
        }
        batch.clear();
        for (Item* item : covered) finish(*item, failure);
        covered.clear();
    }
}

}  // namespace harlix::storage
