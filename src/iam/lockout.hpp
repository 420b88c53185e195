#pragma once
// Failed-login bookkeeping: a sliding window of failure instants per access key.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace harlix::iam {

// Not thread-safe by itself; the owning service guards it with its own lock.
class FailedAttempts {
public:
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;

    FailedAttempts(int max_attempts, std::chrono::minutes window);

    void record_failure(const std::string& access_key, TimePoint now);
    bool is_locked(const std::string& access_key, TimePoint now);
    // Whole seconds until the key unlocks (0 when it is not locked).
    long long seconds_until_unlock(const std::string& access_key, TimePoint now);
    void clear(const std::string& access_key);

    // Number of access keys with a failure queue (for diagnostics and tests).
    std::size_t tracked_keys() const { return queues_.size(); }

private:
    void prune(std::deque<TimePoint>& queue, TimePoint now) const;
    void sweep(TimePoint now);

    std::size_t max_attempts_;
    TimePoint::duration window_;
    std::unordered_map<std::string, std::deque<TimePoint>> queues_;
    std::size_t sweep_at_;
};

}  // namespace harlix::iam
