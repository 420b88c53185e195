#pragma once
// The time formats of the system, all in UTC unless the name says otherwise.
#include <chrono>
#include <string>

namespace harlix::util {

using SystemTime = std::chrono::system_clock::time_point;

// "2025-03-01T09:15:42.123456Z": storage documents (microseconds always present).
std::string iso_z_micro(SystemTime t);
// "2025-03-01T09:15:42.123456+00:00", the fraction left out when it is zero: S3 documents.
std::string iso_offset(SystemTime t);
// "2025-03-01T09:15:42.000Z": the S3 form.
std::string s3_timestamp(SystemTime t);
// "Sat, 01 Mar 2025 09:15:42 GMT": HTTP headers.
std::string http_date(SystemTime t);
// Local time "2025-03-01T09:15:42.123456", the fraction left out when it is zero.
std::string local_iso(SystemTime t);
// Local time "2025-03-01 09:15:42,123": log lines.
std::string local_log_time(SystemTime t);

// Seconds since the epoch as a floating-point number (the mtime form used in documents).
double to_epoch_seconds(SystemTime t);
SystemTime from_epoch_seconds(double seconds);

}  // namespace harlix::util
