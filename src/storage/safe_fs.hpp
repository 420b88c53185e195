#pragma once
// File-system primitives that never follow a symbolic link below a bucket directory. Everything
// inside a bucket is reached from an open directory descriptor one name at a time (openat with
// O_NOFOLLOW), so a link that someone planted inside a bucket cannot lead a read, write, listing
// or removal out of it, and a name cannot be swapped for a link between check and use.
#include <cstddef>
#include <dirent.h>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "storage/records.hpp"
#include "util/fs.hpp"

namespace harlix::storage {

// A file time as a clock instant.
inline SystemTime to_system_time(const struct timespec& ts) {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

// Opens a directory by path (following links: the storage root and the bucket entries in it
// are the operator's to arrange). Returns an empty fd with errno set on failure.
util::UniqueFd open_dir_path(const std::string& path);

// Opens the directory `name` inside `parent` without following a link. Empty fd + errno on failure.
util::UniqueFd open_subdir(int parent, const std::string& name);

// What stands at `name` inside `parent`, not following a link. Returns false (errno set) when
// nothing can be stat-ed.
bool stat_entry(int parent, const std::string& name, struct stat& st);

// The result of walking down a chain of directories below a base directory.
struct Descent {
    enum class Status {
        ok,            // every directory was reached
        missing,       // a directory does not exist (only without `create`)
        file_in_way,   // a regular file stands where a directory is needed
        blocked,       // a symbolic link or special file stands there
    };
    Status status = Status::ok;
    std::size_t failed_at = 0;             // index of the segment that stopped the walk
    std::vector<util::UniqueFd> chain;     // chain[0] is the base, chain[i] the directory after i segments
    std::vector<std::size_t> created;      // segments whose directory this walk created
    int dir() const { return chain.back().get(); }
};

// Descends from `base` (a path opened with open_dir_path) through the first `count` segments.
// With `create`, missing directories are made (mode 0777 less umask). Throws std::system_error
// for failures other than those the status reports.
Descent descend(const std::string& base, const std::vector<std::string>& segments, std::size_t count,
                bool create);

// Deletes remove the directories they emptied while writers may be about to place a file in one.
// Every such removal goes through remove_dir_at, under a shared hold; a writer that lost its
// directory to one retries holding a PruningPause, so the same race cannot starve it. A pause
// is reentrant within its thread, and that thread's own removals pass through it.
int remove_dir_at(int parent, const std::string& name);  // unlinkat(AT_REMOVEDIR); errno as it left it
class PruningPause {
public:
    PruningPause();
    ~PruningPause();
    PruningPause(const PruningPause&) = delete;
    PruningPause& operator=(const PruningPause&) = delete;

private:
    bool outermost_;
};

// Removes the directories a descent created, deepest first, while they are empty (the undo of a
// write that failed before anything was placed in them).
void remove_created_dirs(Descent& descent, const std::vector<std::string>& segments);

// Visits the entries below a directory without entering or reporting symbolic links. For every
// regular file `on_file(relative_path, stat)` is called (the path with "/" between segments);
// returning false stops the walk. Entries directly in the start directory for which
// `skip_top(name)` is true are not visited. With `want_stat` false only st_mode is filled (from
// the directory entry where the file system offers it). Directories that cannot be read and
// files that cannot be stat-ed are skipped. Returns false if stopped by `on_file`.
using FileVisitor = std::function<bool(std::string_view relative_path, const struct stat& st)>;
bool walk_files(int dir_fd, const FileVisitor& on_file, const std::function<bool(std::string_view)>& skip_top = {},
                bool want_stat = true);

// walk_files spread over `workers` threads, for large trees: directories are handed out one at a
// time. `on_file(worker, relative_path, stat)` runs on the worker's thread, so a caller collects
// per worker. Files come in no particular order.
using ParallelFileVisitor = std::function<void(std::size_t worker, std::string_view relative_path, const struct stat& st)>;
void walk_files_parallel(int dir_fd, std::size_t workers, const ParallelFileVisitor& on_file,
                         const std::function<bool(std::string_view)>& skip_top = {});

// Visits the directory open at `dir_fd` and every directory below it (links are not entered):
// `on_dir(relative_path, stat, fd)`, the start directory having the empty path. Returning false
// stops the walk.
using DirVisitor = std::function<bool(std::string_view relative_path, const struct stat& st, int fd)>;
bool walk_dirs(int dir_fd, const DirVisitor& on_dir);

// The names of the regular files directly in the directory open at `dir_fd`.
std::vector<std::string> regular_files_in(int dir_fd);

// True when some regular file lies anywhere below `path` (not following links). A missing
// directory holds none.
bool has_regular_file(const std::string& path, const std::function<bool(std::string_view)>& skip_top = {});
bool has_regular_file(int dir_fd, const std::function<bool(std::string_view)>& skip_top = {});

// A directory stream over the directory open at `fd`, with its own read position (a dup of the
// descriptor would share the position with every earlier reader). Null with errno on failure;
// release with closedir.
DIR* open_dir_stream(int fd);

// Removes the tree at `path` without following links inside it (a link at `path` itself is
// removed as a link). An entry that cannot be removed gets owner-only rwx permissions and one
// more attempt; `on_failure` receives the error text of the attempt that still failed and is
// expected to throw. A tree that vanishes meanwhile is not an error. Returns false when `path`
// did not exist.
bool remove_tree(const std::string& path, const std::function<void(const std::string&)>& on_failure);

// An errno as the text shown in messages: "Permission denied: 'path'".
std::string errno_text(int err, std::string_view path);

}  // namespace harlix::storage
