/*
 * Tracks failed logins per access key as a deque of failure instants and decides lockout by
 * counting the instants still inside the window. Each entry point prunes the key's deque before
 * using it, so expired failures are dropped lazily. Only record_failure creates entries; the
 * queries use find and leave unknown keys untracked. A full sweep, triggered by table size,
 * removes keys whose deques have emptied.
 */
#include "iam/lockout.hpp"

#include <algorithm>

namespace harlix::iam {
namespace {
constexpr std::size_t kMinSweepThreshold = 1024;
}

FailedAttempts::FailedAttempts(int max_attempts, std::chrono::minutes window)
    : max_attempts_(static_cast<std::size_t>(std::max(max_attempts, 0))),
      window_(std::chrono::duration_cast<TimePoint::duration>(window)),
      sweep_at_(kMinSweepThreshold) {}

// Pops only from the front, so it relies on each deque being in ascending time order, which holds
// while callers pass non-decreasing times.
void FailedAttempts::prune(std::deque<TimePoint>& queue, TimePoint now) const {
    // A failure exactly one window old still counts.
    const TimePoint cutoff = now - window_;
    while (!queue.empty() && queue.front() < cutoff) queue.pop_front();
}

void FailedAttempts::record_failure(const std::string& access_key, TimePoint now) {
    // Failures with made-up keys would otherwise pile up for ever: once the table has grown,
    // forget the keys whose failures have all left the window.
    if (queues_.size() >= sweep_at_) sweep(now);
    auto& queue = queues_[access_key];
    prune(queue, now);
    queue.push_back(now);
}

void FailedAttempts::sweep(TimePoint now) {
    for (auto it = queues_.begin(); it != queues_.end();) {
        prune(it->second, now);
        it = it->second.empty() ? queues_.erase(it) : std::next(it);
    }
    // Sets the next sweep threshold: 700 surviving keys give 1400, while 300 give 1024.
    sweep_at_ = std::max(kMinSweepThreshold, queues_.size() * 2);
}

bool FailedAttempts::is_locked(const std::string& access_key, TimePoint now) {
    auto it = queues_.find(access_key);
    if (it == queues_.end() || it->second.empty()) return false;
    prune(it->second, now);
    return it->second.size() >= max_attempts_;
}

long long FailedAttempts::seconds_until_unlock(const std::string& access_key, TimePoint now) {
    auto it = queues_.find(access_key);
    if (it == queues_.end()) return 0;
    prune(it->second, now);
    if (it->second.empty() || it->second.size() < max_attempts_) return 0;
    auto remaining = window_ - (now - it->second.front());
    if (remaining <= TimePoint::duration::zero()) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
}

void FailedAttempts::clear(const std::string& access_key) { queues_.erase(access_key); }

}  // namespace harlix::iam
