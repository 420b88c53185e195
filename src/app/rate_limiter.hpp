#pragma once
// Per-route request limits ("200 per minute") counted in fixed windows in process memory.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace harlix::app {

struct RateLimit {
    std::uint64_t count = 0;
    std::chrono::seconds period{60};
};

// Parses "N per minute" (also second, hour, day, and the forms "N/minute" and "N per 5 minutes").
// Nothing when the text is not a limit.
std::optional<RateLimit> parse_rate_limit(std::string_view text);

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimiter(bool enabled = true) : enabled_(enabled) {}

    // Counts one request of `scope` (a route) under `key` (an access key or client address);
    // false when that exceeds the limit.
    bool hit(const RateLimit& limit, std::string_view scope, std::string_view key, Clock::time_point now = Clock::now());
    bool enabled() const { return enabled_; }

private:
    struct Window {
        Clock::time_point start;
        std::uint64_t count = 0;
    };
    bool enabled_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
    Clock::time_point last_sweep_{};
};

}  // namespace harlix::app
