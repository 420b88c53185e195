#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "util/futex.hpp"

namespace harlix::storage::detail {

// Flushes shared by the writers that need them: a flush that begins after a writer's call covers
// that writer, so writers that arrive together wait for one or two flushes rather than making one
// each. One flush runs at a time per key.
//
// Dozens of writers wait on one flush under load. They wait on an atomic rather than under the
// mutex, so that the end of a flush lets each of them go without all queueing for the mutex again.
// Only the writer that will start the next flush waits under the mutex.
template <class Key>
class SharedFlushes {
public:
    // Runs `flush` (which returns 0 or an errno) as often as the caller needs. Returns the
    // failure of a flush that covered the caller, or 0.
    template <class Flush>
    int run(const Key& key, Flush&& flush) {
        std::unique_lock lock(mutex_);
        State& state = states_[key];
        ++state.users;
        // A flush running now may have begun before the caller's writes: only the next one surely
        // covers them.
        const std::uint64_t needed = state.started + 1;
        while (state.finished < needed) {
            if (!state.running) {
                state.running = true;
                const std::uint64_t mine = ++state.started;
                lock.unlock();
                const int failure = flush();
                lock.lock();
                end_flush(state, mine, failure);
                continue;
            }
            // A flush is running, so it is flush `started`, and `needed` is it or the one after.
            if (needed > state.started && !state.starter_waiting) {
                // The first writer that needs the next flush waits under the mutex to start it.
                state.starter_waiting = true;
                const std::uint64_t running = state.started;
                state.starter.wait(lock, [&] { return state.finished >= running; });
                continue;
            }
            // Flush `needed` is the running one, or the next one, which a writer waits to start.
            // Flushes end in order, so the next change of this parity's counter is its end.
            std::atomic<std::uint32_t>& ended = state.ended[needed % 2];
            const std::uint32_t before = ended.load(std::memory_order_relaxed);
            lock.unlock();
            util::futex_wait_while(ended, before);
            const int failure = failure_for(state, needed);
            if (state.users.fetch_sub(1) == 1) forget(key);
            return failure;
        }
        const int failure = failure_for(state, needed);
        if (--state.users == 0) states_.erase(key);
        return failure;
    }

private:
    struct State {
        std::uint64_t started = 0;   // flushes begun
        std::uint64_t finished = 0;  // the last one ended
        bool running = false;
        bool starter_waiting = false;    // a writer waits for the running flush to end to start the next
        std::atomic<int> users{0};       // callers that hold this state
        // The last flush that failed, and its errno: a failure is reported only to the flush that
        // saw it first, so any flush from a caller's `needed` on failing fails the caller.
        std::atomic<std::uint64_t> failed{0};
        std::atomic<int> failure{0};
        // The number (low bits) of the last odd and the last even flush ended.
        std::atomic<std::uint32_t> ended[2]{};
        std::condition_variable starter;
    };

    // Under the mutex.
    static void end_flush(State& state, std::uint64_t mine, int failure) {
        state.running = false;
        state.finished = mine;
        if (failure != 0) {
            state.failure.store(failure, std::memory_order_relaxed);
            state.failed.store(mine, std::memory_order_release);
        }
        state.ended[mine % 2].store(static_cast<std::uint32_t>(mine), std::memory_order_release);
        util::futex_wake(state.ended[mine % 2]);
        state.starter_waiting = false;
        state.starter.notify_all();
    }

    static int failure_for(const State& state, std::uint64_t needed) {
        return state.failed.load(std::memory_order_acquire) >= needed ? state.failure.load(std::memory_order_relaxed) : 0;
    }

    // A caller that left without the mutex was the last user.
    void forget(const Key& key) {
        std::lock_guard lock(mutex_);
        auto it = states_.find(key);
        if (it != states_.end() && it->second.users.load() == 0) states_.erase(it);
    }

    std::mutex mutex_;
    std::map<Key, State> states_;  // while someone flushes or waits
};

}  // namespace harlix::storage::detail
