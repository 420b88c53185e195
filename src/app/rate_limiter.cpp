/*
 * Parses limit text such as "200 per minute" into a count and a period, and counts requests
 * against such limits in fixed windows kept in a map keyed by scope, period and key. hit() finds
 * or creates the window under the mutex, restarts it when it is empty or its period has passed,
 * and refuses once the count reaches the limit. About every five minutes it also drops windows
 * that started more than a day ago.
 */
#include "app/rate_limiter.hpp"

#include <charconv>

#include "util/encoding.hpp"

namespace harlix::app {

// Trace: " 10 per 5 Minutes" becomes "10 per 5 minutes", count 10, "per" is removed, multiple 5,
// "minutes" loses its trailing s, unit 60, so the period is 300 seconds. Text that does not start
// with digits, or whose number overflows, gives nothing.
std::optional<RateLimit> parse_rate_limit(std::string_view text) {
    std::string t = util::ascii_lower(util::trim(text));
    std::string_view s = t;
    std::uint64_t count = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), count);
    if (ec != std::errc() || p == s.data()) return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    s = util::trim(s);
    if (s.substr(0, 3) == "per") s.remove_prefix(3);
    else if (!s.empty() && s[0] == '/') s.remove_prefix(1);
    else return std::nullopt;
    s = util::trim(s);
    std::uint64_t multiple = 1;
    // The multiple is optional; zero is refused because it would give a zero-second period.
    if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), multiple);
        if (ec2 != std::errc() || multiple == 0) return std::nullopt;
        s.remove_prefix(static_cast<std::size_t>(q - s.data()));
        s = util::trim(s);
    }
    if (!s.empty() && s.back() == 's') s.remove_suffix(1);
    std::uint64_t unit = 0;
    if (s == "second") unit = 1;
    else if (s == "minute") unit = 60;
    else if (s == "hour") unit = 3600;
    else if (s == "day") unit = 86400;
    else return std::nullopt;
    return RateLimit{count, std::chrono::seconds(unit * multiple)};
}

bool RateLimiter::hit(const RateLimit& limit, std::string_view scope, std::string_view key, Clock::time_point now) {
    if (!enabled_) return true;
    std::string id;
    id.reserve(scope.size() + key.size() + 24);
    // The period is part of the id, so limits with different periods on the same scope and key
    // count separately.
    id.append(scope).append("/").append(std::to_string(limit.period.count())).append("/").append(key);
    std::lock_guard lock(mutex_);
    // Drop expired windows now and then so idle clients do not accumulate.
    if (now - last_sweep_ > std::chrono::minutes(5)) {
        for (auto it = windows_.begin(); it != windows_.end();)
            it = now - it->second.start > std::chrono::hours(24) ? windows_.erase(it) : std::next(it);
        last_sweep_ = now;
    }
    auto& w = windows_[id];
    // A new map entry has count 0 and so starts its window now; a window whose period has passed
    // restarts at zero rather than sliding.
    if (w.count == 0 || now - w.start >= limit.period) {
        w.start = now;
        w.count = 0;
    }
    // A limit with count 0 refuses every request, and a refused request is not counted.
    if (w.count >= limit.count) return false;
    ++w.count;
    return true;
}

}  // namespace harlix::app
