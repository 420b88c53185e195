/*
 * Formats byte counts and epoch seconds for display in the HTML pages.
 */
#include "app/filters.hpp"

#include <cmath>
#include <cstdio>
#include <date/tz.h>

namespace harlix::app {

std::string filesizeformat(double bytes) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    double value = bytes;
    int i = 0;
    // The loop stops at PB (index 5) even for larger values, and fabs lets negative sizes scale
    // too. For example, 1536 divides once to 1.5 and prints "1.5 KB".
    while (std::fabs(value) >= 1024 && i < 5) {
        value /= 1024;
        ++i;
    }
    char buf[64];
    // Plain bytes are truncated to a whole number, so 1023.9 gives "1023 B".
    if (i == 0) std::snprintf(buf, sizeof buf, "%.0f %s", std::trunc(value), units[i]);
    else std::snprintf(buf, sizeof buf, "%.1f %s", value, units[i]);
    return buf;
}

std::string timestamp_to_datetime(std::optional<double> seconds, const std::string& display_timezone) {
    if (!seconds || *seconds == 0) return "Never";
    // Years 1..9999 are what a calendar date can show.
    if (!std::isfinite(*seconds) || *seconds < -62135596800.0 || *seconds > 253402300799.0) return "Unknown";
    using namespace std::chrono;
    // floor rounds a negative fraction down, so -0.5 shows as 1969-12-31 23:59:59.
    sys_seconds instant{std::chrono::seconds(static_cast<long long>(std::floor(*seconds)))};
    // An empty name and "UTC" skip the zone lookup.
    if (!display_timezone.empty() && display_timezone != "UTC") {
        try {
            const date::time_zone* zone = date::locate_zone(display_timezone);
            auto local = date::make_zoned(zone, instant).get_local_time();
            return date::format("%Y-%m-%d %H:%M:%S", local);
        } catch (const std::exception&) {
            // An unknown zone name falls back to UTC.
        }
    }
    return date::format("%Y-%m-%d %H:%M:%S", instant) + " UTC";
}

}  // namespace harlix::app
