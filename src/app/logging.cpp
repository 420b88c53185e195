/*
 * Writes formatted log lines to stdout and, when configured, to a size-rotated file. One
 * process-wide Logger keeps the level and the file under a mutex. write() filters by level, adds
 * the calling thread's request fields set by RequestScope, and appends the line. RotatingFile
 * shares its file with other processes through flock and inode checks.
 */
#include "app/logging.hpp"

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fs.hpp"
#include "util/time.hpp"

namespace harlix::log {
namespace {

struct Logger {
    std::mutex mutex;
    Level level = Level::Info;
    std::unique_ptr<RotatingFile> file;
};

Logger& logger() {
    static Logger instance;
    return instance;
}

// The pointer is per thread, so a request's fields reach only the lines written on the thread that
// runs it.
thread_local RequestFields* current_fields = nullptr;

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
        case Level::Critical: return "CRITICAL";
    }
    return "INFO";
}

std::optional<Level> parse_level(std::string_view name) {
    for (Level l : {Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Critical})
        if (level_name(l) == name) return l;
    return std::nullopt;
}

void configure(const Settings& settings) {
    auto& lg = logger();
    std::lock_guard lock(lg.mutex);
    lg.level = settings.level;
    // The old file is closed before the new one opens; if opening throws, later lines go to stdout
    // only.
    lg.file.reset();
    if (settings.to_file) {
        std::error_code ec;
        std::filesystem::create_directories(settings.file.parent_path(), ec);
        lg.file = std::make_unique<RotatingFile>(settings.file, settings.max_bytes, settings.backup_count);
    }
}

// Scopes nest: the enclosing scope's fields come back when this one is destroyed, so scopes must
// end in reverse order on a thread.
RequestScope::RequestScope(RequestFields fields) : fields_(std::move(fields)), previous_(current_fields) {
    current_fields = &fields_;
}

RequestScope::~RequestScope() { current_fields = previous_; }

bool enabled(Level level) { return static_cast<int>(level) >= static_cast<int>(logger().level); }

std::string format_line(std::chrono::system_clock::time_point when, Level level, const RequestFields& fields,
                        std::string_view message) {
    std::string line = util::local_log_time(when);
    line += " | ";
    line += level_name(level);
    line += " | ";
    line += fields.request_id;
    line += " | ";
    line += fields.method;
    line += ' ';
    line += fields.path;
    line += " | ";
    line += message;
    return line;
}

void write(Level level, std::string_view message) {
    if (!enabled(level)) return;
    // Outside any RequestScope the id, method and path slots are empty.
    static const RequestFields none;
    std::string line = format_line(std::chrono::system_clock::now(), level, current_fields ? *current_fields : none, message);
    line += '\n';
    auto& lg = logger();
    std::lock_guard lock(lg.mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (lg.file) {
        try {
            // A failing file write is reported on stderr rather than thrown to the caller.
            lg.file->write_line(line);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "logging to file failed: %s\n", e.what());
        }
    }
}

RotatingFile::RotatingFile(std::filesystem::path path, std::uint64_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open();
}

RotatingFile::~RotatingFile() {
    if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path_.string());
}

void RotatingFile::rotate() {
    // With backup_count 3, .2 becomes .3 (replacing it) and .1 becomes .2; then the live file
    // becomes .1 and a fresh one is opened.
    for (int i = backup_count_ - 1; i >= 1; --i) {
        auto from = path_.string() + "." + std::to_string(i);
        auto to = path_.string() + "." + std::to_string(i + 1);
        if (::access(from.c_str(), F_OK) == 0) ::rename(from.c_str(), to.c_str());
    }
    ::rename(path_.c_str(), (path_.string() + ".1").c_str());
    open();
}

void RotatingFile::write_line(std::string_view line) {
    // Both server processes append to the same file; the lock keeps one process from rotating
    // while the other writes, and a rotation by the other process is noticed by inode.
    struct stat by_path {}, by_fd {};
    // Reopens when the path is gone or now names another file, as after a rotation by the other
    // process.
    if (::stat(path_.c_str(), &by_path) != 0 || (::fstat(fd_, &by_fd) == 0 && by_fd.st_ino != by_path.st_ino)) open();
    ::flock(fd_, LOCK_EX);
    // Rotates once this line would reach max_bytes, but not on an empty file, so a line longer
    // than the limit still gets written.
    if (max_bytes_ > 0 && backup_count_ > 0 && ::fstat(fd_, &by_fd) == 0 &&
        static_cast<std::uint64_t>(by_fd.st_size) + line.size() >= max_bytes_ && by_fd.st_size > 0) {
        int old = fd_;
        // Clearing fd_ keeps open() inside rotate() from closing the old descriptor, whose lock
        // holds the other writer off until the renames are done.
        fd_ = -1;
        rotate();
        ::flock(old, LOCK_UN);
        ::close(old);
        ::flock(fd_, LOCK_EX);
    }
    util::write_all(fd_, line);
    ::flock(fd_, LOCK_UN);
}

}  // namespace harlix::log
