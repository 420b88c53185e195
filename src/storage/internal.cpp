#include "storage/internal.hpp"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "storage/errors.hpp"
#include "storage/shared_flushes.hpp"
#include "util/encoding.hpp"
#include "util/stream.hpp"
#include "util/time.hpp"

namespace harlix::storage::detail {

void throw_path_conflict(Descent::Status status) {
    if (status == Descent::Status::file_in_way)
        throw StorageError("Object key conflicts with an existing object at a parent path");
    throw StorageError("Object key path is blocked by a symbolic link or special file");
}

void merge_normalized(Metadata& into, const Metadata& entries) {
    for (const auto& [name, value] : entries) {
        std::string trimmed(util::trim(name));
        if (!trimmed.empty()) into.set(trimmed, value);
    }
}

Metadata metadata_from_object(const util::Json& object) {
    Metadata out;
    for (const auto& [name, value] : object.items()) out.set(name, value.is_string() ? value.get<std::string>() : value.dump());
    return out;
}

Metadata metadata_from_json(const util::Json& doc) {
    auto it = doc.find("metadata");
    if (it == doc.end() || !it->is_object()) return {};
    return metadata_from_object(*it);
}

util::Json metadata_to_json(const Metadata& metadata) {
    util::Json out = util::Json::object();
    for (const auto& [name, value] : metadata) out[name] = value;
    return out;
}

std::string json_text(const util::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    return value.dump();
}

namespace {

// Opens `base`/`segments` in one system call, the kernel refusing a link anywhere on the way: the
// same answer as a descent, without a call per folder. ENOENT and ENOTDIR in `err` are answers
// too (nothing there); any other failure (a link on the way, which may be one an operator put
// above the bucket, or a kernel without openat2) leaves the answer to the descent.
util::UniqueFd open_without_links(const std::string& base, const std::vector<std::string>& segments, int& err) {
    static std::atomic<bool> unsupported{false};
    err = ENOSYS;
    if (unsupported.load(std::memory_order_relaxed)) return {};
    const std::optional<std::string> path = path_beneath(base, segments);
    if (!path) return {};
    // O_NONBLOCK keeps a planted FIFO from hanging the open; reads of a regular file ignore it.
    struct open_how how {};
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path->c_str(), &how, sizeof how);
    if (fd >= 0) return util::UniqueFd(static_cast<int>(fd));
    err = errno;
    if (err == ENOSYS) unsupported.store(true, std::memory_order_relaxed);
    return {};
}

bool nothing_there(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

std::optional<std::string> path_beneath(const std::string& base, const std::vector<std::string>& segments) {
    std::string path = base;
    for (const auto& segment : segments) {
        if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string::npos)
            return std::nullopt;
        (path += '/') += segment;
    }
    return path;
}

std::optional<std::string> read_file_beneath(const std::string& base, const std::vector<std::string>& segments,
                                             bool& exists, struct stat* after) {
    exists = false;
    auto read = [after](int fd) {
        std::optional<std::string> text = read_small(fd);
        if (after && (!text || ::fstat(fd, after) != 0)) *after = {};
        return text;
    };
    int err = 0;
    if (util::UniqueFd fd = open_without_links(base, segments, err)) {
        exists = true;
        return read(fd.get());
    }
    if (nothing_there(err)) return std::nullopt;
    Descent d = descend(base, segments, segments.size() - 1, false);
    if (d.status != Descent::Status::ok) return std::nullopt;
    // The open itself tells whether anything stands there: a link refuses with ELOOP, a folder
    // or a FIFO opens (O_NONBLOCK) and then is no regular file.
    util::UniqueFd fd(::openat(d.dir(), segments.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        exists = errno != ENOENT && errno != ENOTDIR;
        return std::nullopt;
    }
    exists = true;
    return read(fd.get());
}

std::optional<std::string> read_small_at(int dir_fd, const std::string& relative) {
    util::UniqueFd fd(::openat(dir_fd, relative.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return read_small(fd.get());
}

std::optional<std::string> read_small(int fd) {
    // Most files read here (sidecars, version records) fit one block, so that is read first and
    // the file is looked at only when it fills the block. A folder refuses the read; any other
    // file that is not a regular one and fills the block is refused by the fstat below.
    constexpr std::size_t FIRST_READ = 4096;
    std::string text(FIRST_READ, '\0');
    ssize_t n = 0;
    do n = ::read(fd, text.data(), FIRST_READ);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    std::size_t got = static_cast<std::size_t>(n);
    if (got < FIRST_READ) {
        text.resize(got);
        return text;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // One byte more than the size asks for: a short read of a regular file is its end, so a file
    // that kept its size is read in one more call.
    text.resize(std::max(static_cast<std::size_t>(st.st_size), got) + 1);
    for (;;) {
        n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
        if (got < text.size()) break;
        text.resize(text.size() * 2);  // it grew since the fstat
    }
    text.resize(got);
    return text;
}

ParentDirs::ParentDirs(const std::string& bucket_dir, const std::vector<std::string>& segments)
    : bucket_dir_(bucket_dir), segments_(segments) {
    again();
}

void ParentDirs::again() {
    descent_ = descend(bucket_dir_, segments_, segments_.size() - 1, true);
    if (descent_.chain.empty()) throw StorageError("Bucket does not exist");
    if (descent_.status != Descent::Status::ok) throw_path_conflict(descent_.status);
}

ParentDirs::~ParentDirs() {
    if (!keep_) remove_created_dirs(descent_, segments_);
}

util::UniqueFd open_regular_beneath(const std::string& base, const std::vector<std::string>& segments,
                                    struct stat* status) {
    int err = 0;
    util::UniqueFd fd = open_without_links(base, segments, err);
    if (!fd && !nothing_there(err)) {
        Descent d = descend(base, segments, segments.size() - 1, false);
        if (d.status != Descent::Status::ok) return {};
        fd.reset(::openat(d.dir(), segments.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (status) *status = st;
    return fd;
}

void remove_file_and_empty_parents(const std::string& base, const std::vector<std::string>& segments,
                                   std::size_t keep) {
    Descent d;
    try {
        d = descend(base, segments, segments.size() - 1, false);
    } catch (const std::system_error&) {
        return;
    }
    if (d.status != Descent::Status::ok) return;
    if (::unlinkat(d.dir(), segments.back().c_str(), 0) != 0 && errno != ENOENT) return;
    for (std::size_t i = segments.size() - 1; i-- > keep;) {
        if (remove_dir_at(d.chain[i].get(), segments[i]) != 0 && errno != ENOENT) break;
    }
}

namespace {
// Durable writes hand each step to the disk at once and wait only for what is older than
// WRITEBACK_AHEAD: the disk always has a queue of work, and dirty pages stay bounded.
constexpr std::uint64_t WRITEBACK_STEP = 8 << 20;
constexpr std::uint64_t WRITEBACK_AHEAD = 64 << 20;
// Below this a file's writeback starts with the flush that installs it.
constexpr std::uint64_t EARLY_WRITEBACK_FROM = 64 << 10;
// Below this a thread of its own costs more than it saves.
constexpr std::uint64_t FOLLOW_FROM = 4 << 20;
constexpr std::size_t FOLLOW_BLOCK = 1 << 20;
}  // namespace

// Hashes the file from where the writer's own hashing stopped, up to what the writer says is
// written, and on to the end once told there is no more.
class HashingWriter::Follower {
public:
    Follower(int fd, util::Md5 md5, std::uint64_t from)
        : fd_(fd), md5_(std::move(md5)), hashed_(from), available_(from), thread_([this] { run(); }) {}

    // A write that failed: the rest is not hashed.
    ~Follower() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            abandoned_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void written_up_to(std::uint64_t end) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            available_ = end;
            wake = waiting_;
        }
        if (wake) wake_.notify_one();
    }

    util::Md5 finish(std::uint64_t end) {
        {
            std::lock_guard lock(mutex_);
            available_ = end;
            closing_ = true;
        }
        wake_.notify_one();
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        return std::move(md5_);
    }

private:
    void run() {
        auto buffer = std::make_unique_for_overwrite<char[]>(FOLLOW_BLOCK);
        try {
            for (;;) {
                std::uint64_t end;
                {
                    std::unique_lock lock(mutex_);
                    waiting_ = true;
                    wake_.wait(lock, [&] { return available_ > hashed_ || closing_; });
                    waiting_ = false;
                    if (abandoned_ || available_ <= hashed_) return;  // closing, and all of it is hashed
                    end = available_;
                }
                while (hashed_ < end) {
                    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(FOLLOW_BLOCK, end - hashed_));
                    ssize_t n = ::pread(fd_, buffer.get(), want, static_cast<off_t>(hashed_));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
                    if (n == 0) throw std::system_error(EIO, std::generic_category(), "read: the file is shorter than written");
                    md5_.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
                    hashed_ += static_cast<std::uint64_t>(n);
                }
            }
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    int fd_;
    util::Md5 md5_;
    std::uint64_t hashed_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t available_;
    bool waiting_ = false;
    bool closing_ = false;
    bool abandoned_ = false;
    std::exception_ptr failure_;
    std::thread thread_;  // last: it starts once the rest is in place
};

HashingWriter::HashingWriter(int fd, bool durable, bool hashing) : fd_(fd), durable_(durable), hashing_(hashing) {}

HashingWriter::~HashingWriter() = default;

void HashingWriter::write(std::string_view block) {
    if (hashing_ && !follower_) md5_.update(block);
    util::write_all(fd_, block);
    appended(block.size());
}

void HashingWriter::appended(std::uint64_t size) {
    written_ += size;
    if (follower_) follower_->written_up_to(written_);
    else if (hashing_ && written_ >= FOLLOW_FROM) follower_ = std::make_unique<Follower>(fd_, std::move(md5_), written_);
    if (!durable_ || written_ - started_ < WRITEBACK_STEP) return;
    // Failures here show again in the final flush, which reports them.
    ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
    started_ = written_;
    if (started_ - waited_ <= WRITEBACK_AHEAD) return;
    const std::uint64_t wait_to = started_ - WRITEBACK_AHEAD;
    ::sync_file_range(fd_, static_cast<off_t>(waited_), static_cast<off_t>(wait_to - waited_),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    waited_ = wait_to;
}

void HashingWriter::copy_from(int from) {
    // A large source is copied by the kernel, page cache to page cache, while the follower hashes
    // the copy: one pass of memory copying instead of two through a buffer of ours.
    struct stat st {};
    bool in_kernel = ::fstat(from, &st) == 0 && S_ISREG(st.st_mode) &&
                     (follower_ || !hashing_ || written_ + static_cast<std::uint64_t>(st.st_size) >= FOLLOW_FROM);
    if (in_kernel && hashing_ && !follower_) follower_ = std::make_unique<Follower>(fd_, std::move(md5_), written_);
    while (in_kernel) {
        ssize_t n = ::copy_file_range(from, nullptr, fd_, nullptr, WRITEBACK_STEP, 0);
        if (n == 0) return;
        if (n > 0) {
            appended(static_cast<std::uint64_t>(n));
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            in_kernel = false;  // not between these two files: copy through a buffer
        } else {
            throw std::system_error(errno, std::generic_category(), "copy_file_range");
        }
    }
    auto buffer = std::make_unique_for_overwrite<char[]>(BODY_BLOCK);
    for (;;) {
        ssize_t n = ::read(from, buffer.get(), BODY_BLOCK);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        write(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    }
}

void HashingWriter::copy_from(util::InputStream& data) {
    auto buffer = std::make_unique_for_overwrite<char[]>(BODY_BLOCK);
    while (std::size_t n = data.read(buffer.get(), BODY_BLOCK)) write(std::string_view(buffer.get(), n));
}

std::string HashingWriter::finish(Flush flush) { return finish(flush, nullptr); }

std::string HashingWriter::finish(Flush flush, util::Md5& state) { return finish(flush, &state); }

std::string HashingWriter::finish(Flush flush, util::Md5* state) {
    if (durable_ && flush == Flush::now && ::fdatasync(fd_) != 0)
        throw std::system_error(errno, std::generic_category(), "fdatasync");
    // A small file goes out with the flush that installs it: starting its writeback alone would
    // only add a write of its own to the disk's queue.
    if (durable_ && flush == Flush::by_install && written_ > started_ && written_ >= EARLY_WRITEBACK_FROM)
        ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
    if (follower_) {
        md5_ = follower_->finish(written_);
        follower_.reset();
    }
    if (!hashing_) return {};
    if (state) *state = md5_;
    return md5_.hex_digest();
}

std::optional<std::uint64_t> copy_files_direct(const std::vector<util::UniqueFd>& sources, int to) {
    // Where each source begins in the result.
    std::vector<std::uint64_t> starts;
    std::uint64_t total = 0;
    for (const auto& source : sources) {
        struct stat st {};
        if (::fstat(source.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
        starts.push_back(total);
        total += static_cast<std::uint64_t>(st.st_size);
    }
    if (total == 0) return 0;
    const int flags = ::fcntl(to, F_GETFL);
    if (flags < 0 || ::fcntl(to, F_SETFL, flags | O_DIRECT) != 0) return std::nullopt;
    struct RestoreFlags {
        int fd, flags;
        ~RestoreFlags() { ::fcntl(fd, F_SETFL, flags); }
    } restore{to, flags};
    // 4096 covers the logical block size of the disks that Linux knows; a device that needs more
    // refuses the first write, and the caller then copies through the page cache.
    constexpr std::size_t align = 4096;
    // A direct write waits for the disk, and one at a time leaves it idle between them: a few
    // writers keep it busy. The space is reserved first, so that their writes, which land out of
    // order, need not each extend the file.
    constexpr unsigned writers = 4;
    const bool reserved = ::fallocate(to, 0, 0, static_cast<off_t>(total)) == 0;
    const std::uint64_t blocks = (total + BODY_BLOCK - 1) / BODY_BLOCK;

    // Copies block `index` (the last one padded to `align`); false when the write is refused.
    auto copy_block = [&](char* buffer, std::uint64_t index) {
        const std::uint64_t from = index * BODY_BLOCK;
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(BODY_BLOCK, total - from));
        std::size_t filled = 0;
        std::size_t source = 0;
        while (filled < length) {
            const std::uint64_t at = from + filled;
            while (source + 1 < starts.size() && starts[source + 1] <= at) ++source;  // past the ones before, empty ones too
            const std::uint64_t end = source + 1 < starts.size() ? starts[source + 1] : total;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - filled, end - at));
            ssize_t n = ::pread(sources[source].get(), buffer + filled, want, static_cast<off_t>(at - starts[source]));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
            if (n == 0) throw std::system_error(EIO, std::generic_category(), "read: a source is shorter than it was");
            filled += static_cast<std::size_t>(n);
        }
        const std::size_t padded = (length + align - 1) / align * align;
        std::memset(buffer + length, 0, padded - length);
        ssize_t n;
        do n = ::pwrite(to, buffer, padded, static_cast<off_t>(from));
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EINVAL && index == 0) return false;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "write");
        // A short direct write only happens on a full disk.
        if (static_cast<std::size_t>(n) != padded) throw std::system_error(ENOSPC, std::generic_category(), "write");
        return true;
    };
    auto new_buffer = [] {
        std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(align, BODY_BLOCK)), &std::free);
        if (!buffer) throw std::bad_alloc();
        return buffer;
    };

    // The first block alone: a refusal of direct I/O then leaves nothing written.
    if (!copy_block(new_buffer().get(), 0)) {
        if (reserved && ::ftruncate(to, 0) != 0) throw std::system_error(errno, std::generic_category(), "truncate");
        return std::nullopt;
    }
    std::atomic<std::uint64_t> next{1};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            auto buffer = new_buffer();
            for (std::uint64_t index; !failed.load(std::memory_order_relaxed) && (index = next++) < blocks;)
                copy_block(buffer.get(), index);
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            failed = true;
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (unsigned i = 1; i < writers && i < blocks; ++i) helpers.emplace_back(work);
        work();
    }
    if (failure) std::rethrow_exception(failure);
    // The padding of the last block, and space reserved past it, are cut off again.
    if (::ftruncate(to, static_cast<off_t>(total)) != 0) throw std::system_error(errno, std::generic_category(), "truncate");
    return total;
}

void flush_directory(int dir_fd) {
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) {
        ::fsync(dir_fd);
        return;
    }
    static SharedFlushes<std::pair<dev_t, ino_t>> flushes;
    flushes.run({st.st_dev, st.st_ino}, [dir_fd] { return ::fsync(dir_fd) == 0 ? 0 : errno; });
}

void flush_file_system(int fd) {
    // By descriptor, not by device: a flush reports a failure to write only through the
    // descriptor that it went through, so only its users may share it.
    static SharedFlushes<int> flushes;
    if (int failure = flushes.run(fd, [fd] { return ::syncfs(fd) == 0 ? 0 : errno; }))
        throw std::system_error(failure, std::generic_category(), "syncfs");
}

bool little_pending_writeback() {
    constexpr std::int64_t recheck_ns = 20'000'000;
    constexpr std::uint64_t little_kib = 64 * 1024;
    static std::atomic<std::int64_t> checked_at{0};  // the clock counts from boot: 0 is long past
    static std::atomic<bool> little{false};
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count();
    if (now - checked_at.load(std::memory_order_relaxed) < recheck_ns) return little.load(std::memory_order_relaxed);
    checked_at.store(now, std::memory_order_relaxed);
    // Dirty pages and pages being written, in kB; unknown counts as much.
    std::uint64_t pending = little_kib;
    if (util::UniqueFd fd{::open("/proc/meminfo", O_RDONLY | O_CLOEXEC)}) {
        char text[4096];
        ssize_t n = ::read(fd.get(), text, sizeof text - 1);
        if (n > 0) {
            text[n] = '\0';
            const char* dirty = std::strstr(text, "\nDirty:");
            const char* writeback = std::strstr(text, "\nWriteback:");
            if (dirty && writeback)
                pending = std::strtoull(dirty + 7, nullptr, 10) + std::strtoull(writeback + 11, nullptr, 10);
        }
    }
    little.store(pending < little_kib, std::memory_order_relaxed);
    return pending < little_kib;
}

void lower_this_thread_priority() {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

void copy_file_attributes(int fd, const struct stat& source) {
    if (::fchmod(fd, source.st_mode & 07777) != 0) throw std::system_error(errno, std::generic_category(), "fchmod");
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(fd, times) != 0) throw std::system_error(errno, std::generic_category(), "futimens");
}

namespace {

// Splits an instant into its UTC calendar fields and microseconds.
std::tm utc_fields(SystemTime t, long& micros) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    long long secs = us / 1000000;
    micros = static_cast<long>(us % 1000000);
    if (micros < 0) {
        micros += 1000000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    return tm;
}

}  // namespace

std::string iso_z(SystemTime t) {
    long micros = 0;
    std::tm tm = utc_fields(t, micros);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (micros != 0) {
        std::snprintf(buf, sizeof buf, ".%06ld", micros);
        out += buf;
    }
    return out + "Z";
}

std::string version_id_at(SystemTime t) {
    long micros = 0;
    std::tm tm = utc_fields(t, micros);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d%06ldZ-", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    return buf + util::uuid4_hex().substr(0, 8);
}

}  // namespace harlix::storage::detail
