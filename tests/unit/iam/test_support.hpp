#pragma once
// Small helpers shared by the identity-and-access tests: a scratch directory, whole-file
// writes that move the modification time on, and a clock the test sets by hand.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "util/hash.hpp"

namespace harlix::testing_support {

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir() : path_(fs::temp_directory_path() / ("harlix-iam-test-" + util::random_hex(8))) {
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Writes the file and makes sure its modification time is later than before, as a write by
// another process some time later would.
inline void rewrite_later(const fs::path& path, const std::string& text) {
    std::error_code ec;
    auto before = fs::last_write_time(path, ec);
    write_text(path, text);
    if (!ec) fs::last_write_time(path, before + std::chrono::seconds(2));
}

inline mode_t file_mode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

struct ManualClock {
    std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(10);
    std::chrono::system_clock::time_point operator()() const { return now; }
};

}  // namespace harlix::testing_support
