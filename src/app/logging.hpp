#pragma once
// The application log: one line per record to standard output and, optionally, to a
// size-rotated file shared by both server processes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace harlix::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view name);  // "DEBUG" ... "CRITICAL"

struct Settings {
    Level level = Level::Info;
    bool to_file = false;
    std::filesystem::path file;
    std::uint64_t max_bytes = 5242880;  // 0: never rotate
    int backup_count = 3;               // 0: never rotate
};

// Replaces the earlier configuration (handlers) of the process's logger.
void configure(const Settings& settings);

// The request fields a record carries while a request is being handled on this thread.
struct RequestFields {
    std::string request_id = "-";
    std::string method = "-";
    std::string path = "-";
    std::string remote_addr = "-";
};

// Attaches request fields to every record logged on this thread while it lives.
class RequestScope {
public:
    explicit RequestScope(RequestFields fields);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;
    RequestFields& fields() { return fields_; }

private:
    RequestFields fields_;
    RequestFields* previous_;
};

bool enabled(Level level);
void write(Level level, std::string_view message);
inline void debug(std::string_view m) { write(Level::Debug, m); }
inline void info(std::string_view m) { write(Level::Info, m); }
inline void warning(std::string_view m) { write(Level::Warning, m); }
inline void error(std::string_view m) { write(Level::Error, m); }
inline void critical(std::string_view m) { write(Level::Critical, m); }

// "2025-03-01 09:15:42,123 | INFO | <request id> | GET /path | message"
std::string format_line(std::chrono::system_clock::time_point when, Level level, const RequestFields& fields,
                        std::string_view message);

// A log file rotated before a line would bring it to max_bytes or more: app.log becomes
// app.log.1, app.log.1 becomes app.log.2, and so on up to backup_count files.
class RotatingFile {
public:
    RotatingFile(std::filesystem::path path, std::uint64_t max_bytes, int backup_count);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;
    void write_line(std::string_view line);  // `line` ends with a newline

private:
    void open();
    void rotate();
    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    int backup_count_;
    int fd_ = -1;
};

}  // namespace harlix::log
