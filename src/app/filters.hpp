#pragma once
// The display filters of the HTML pages.
#include <optional>
#include <string>

namespace harlix::app {

// 512 -> "512 B", 1536 -> "1.5 KB", steps of 1024 up to PB.
std::string filesizeformat(double bytes);

// Seconds since the epoch as "YYYY-MM-DD HH:MM:SS UTC", or in `display_timezone` (an IANA name)
// without the zone; 0 or nothing gives "Never", a value out of range "Unknown".
std::string timestamp_to_datetime(std::optional<double> seconds, const std::string& display_timezone);

}  // namespace harlix::app
