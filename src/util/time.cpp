/*
 * Turns system_clock time points into several text formats and converts to and from epoch seconds
 * as double. split breaks a time into calendar fields, in UTC or local time, plus microseconds.
 * The formatters combine strftime output with whatever fraction each format wants.
 */
#include "util/time.hpp"

#include <cstdio>
#include <ctime>

namespace harlix::util {
namespace {

struct Split {
    std::tm tm{};
    long micros = 0;
};

Split split(SystemTime t, bool local) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    long long secs = us / 1000000;
    long micros = static_cast<long>(us % 1000000);
    // Division truncates toward zero, so times before the epoch are floored by hand. For example,
    // -1 µs gives secs 0 and micros -1, which is corrected to secs -1 and micros 999999.
    if (micros < 0) {
        micros += 1000000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    Split s;
    if (local) localtime_r(&tt, &s.tm);
    else gmtime_r(&tt, &s.tm);
    s.micros = micros;
    return s;
}

std::string format_tm(const std::tm& tm, const char* pattern) {
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string with_optional_micros(const Split& s) {
    std::string out = format_tm(s.tm, "%Y-%m-%dT%H:%M:%S");
    // A whole second prints without a fraction; otherwise six digits follow, as in .250000.
    if (s.micros) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%06ld", s.micros);
        out += frac;
    }
    return out;
}

}  // namespace

std::string iso_z_micro(SystemTime t) {
    Split s = split(t, false);
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06ldZ", s.micros);
    return format_tm(s.tm, "%Y-%m-%dT%H:%M:%S") + frac;
}

std::string iso_offset(SystemTime t) { return with_optional_micros(split(t, false)) + "+00:00"; }

// Truncated to whole seconds, with the milliseconds always written as zero.
std::string s3_timestamp(SystemTime t) { return format_tm(split(t, false).tm, "%Y-%m-%dT%H:%M:%S") + ".000Z"; }

std::string http_date(SystemTime t) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm = split(t, false).tm;
    char buf[64];
    // Day and month names come from fixed tables rather than strftime, whose %a and %b follow the
    // C locale setting.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string local_iso(SystemTime t) { return with_optional_micros(split(t, true)); }

std::string local_log_time(SystemTime t) {
    Split s = split(t, true);
    char ms[32];
    // Microseconds are cut down to milliseconds, not rounded, so 123999 µs prints as ,123.
    std::snprintf(ms, sizeof ms, ",%03ld", s.micros / 1000);
    return format_tm(s.tm, "%Y-%m-%d %H:%M:%S") + ms;
}

double to_epoch_seconds(SystemTime t) {
    using namespace std::chrono;
    // Only whole microseconds reach the double, so any sub-microsecond part is lost.
    return static_cast<double>(duration_cast<microseconds>(t.time_since_epoch()).count()) / 1e6;
}

SystemTime from_epoch_seconds(double seconds) {
    using namespace std::chrono;
    // duration_cast truncates toward zero to the clock's tick.
    return SystemTime(duration_cast<system_clock::duration>(duration<double>(seconds)));
}

}  // namespace harlix::util
