/*
 * Implements descriptor-relative file-system helpers: descents that open directories below a base
 * one name at a time with O_NOFOLLOW and retry when a concurrent prune removes a directory, three
 * walks (a recursive one, a parallel one with a shared work stack, and a directories-only one),
 * and tree removal. One process-wide shared_mutex coordinates pruning: every prune through
 * remove_dir_at holds it shared, a PruningPause holds it exclusively, and a thread_local flag lets
 * the pausing thread's own removals pass without locking again.
 */
#include "storage/safe_fs.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace harlix::storage {

using util::UniqueFd;

UniqueFd open_dir_path(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd open_subdir(int parent, const std::string& name) {
    return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

DIR* open_dir_stream(int fd) {
    // Reopening "." gives a new descriptor, so the stream has its own position and closedir closes
    // this one, not the caller's.
    int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return nullptr;
    DIR* dir = ::fdopendir(own);
    // fdopendir took no ownership on failure.
    if (!dir) ::close(own);
    return dir;
}

bool stat_entry(int parent, const std::string& name, struct stat& st) {
    return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// Held shared by each prune, exclusively by a PruningPause.
std::shared_mutex pruning;
// True while this thread holds the exclusive lock; a shared lock on top of it would deadlock.
thread_local bool pruning_paused_here = false;

}  // namespace

int remove_dir_at(int parent, const std::string& name) {
    std::shared_lock<std::shared_mutex> hold;
    if (!pruning_paused_here) hold = std::shared_lock(pruning);
    int result = ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    // Saved before unlocking, since the caller reads errno and the unlock must not change it.
    int err = errno;
    if (hold.owns_lock()) hold.unlock();
    errno = err;
    return result;
}

// Only the outermost pause of a thread locks; nested pauses see the flag and do nothing.
PruningPause::PruningPause() : outermost_(!pruning_paused_here) {
    if (outermost_) {
        pruning.lock();
        pruning_paused_here = true;
    }
}

PruningPause::~PruningPause() {
    if (outermost_) {
        pruning_paused_here = false;
        pruning.unlock();
    }
}

namespace {

// Thrown inside a descent when a directory we stand in was removed under us.
struct ParentVanished {};

Descent descend_once(const std::string& base, const std::vector<std::string>& segments, std::size_t count,
                     bool create) {
    Descent d;
    UniqueFd fd = open_dir_path(base);
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            d.status = Descent::Status::missing;
            return d;
        }
        throw std::system_error(errno, std::generic_category(), "open " + base);
    }
    d.chain.push_back(std::move(fd));
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = segments[i];
        for (int attempt = 0;; ++attempt) {
            UniqueFd next = open_subdir(d.dir(), name);
            if (next) {
                d.chain.push_back(std::move(next));
                break;
            }
            int err = errno;
            // Up to eight mkdir-then-open rounds per segment; after that a missing directory is
            // reported as missing even with create.
            if (err == ENOENT && create && attempt < 8) {
                if (::mkdirat(d.dir(), name.c_str(), 0777) == 0) {
                    // Recorded only when this walk made the directory, so remove_created_dirs
                    // leaves others' directories alone.
                    d.created.push_back(i);
                } else if (errno == ENOENT) {
                    throw ParentVanished{};  // a delete pruned the directory we stand in
                } else if (errno != EEXIST) {
                    throw std::system_error(errno, std::generic_category(), "mkdir " + name);
                }
                // EEXIST falls through here too: a concurrent writer made the directory, which is
                // then opened.
                continue;  // open what now stands there (ours, or a concurrent writer's)
            }
            d.failed_at = i;
            if (err == ENOENT) {
                d.status = Descent::Status::missing;
                return d;
            }
            // O_NOFOLLOW gives ELOOP for a link and O_DIRECTORY gives ENOTDIR for a file; the stat
            // tells a regular file from other entries.
            if (err == ENOTDIR || err == ELOOP) {
                struct stat st {};
                bool regular = stat_entry(d.dir(), name, st) && S_ISREG(st.st_mode);
                d.status = regular ? Descent::Status::file_in_way : Descent::Status::blocked;
                return d;
            }
            throw std::system_error(err, std::generic_category(), "open " + name);
        }
    }
    return d;
}

}  // namespace

Descent descend(const std::string& base, const std::vector<std::string>& segments, std::size_t count,
                bool create) {
    // Deletes of other keys remove directories that became empty; a writer that was just about
    // to use one starts its descent over, with pruning paused.
    try {
        return descend_once(base, segments, count, create);
    } catch (const ParentVanished&) {
    }
    // Held across every retry so that no prune in this process can remove a directory between
    // mkdir and open.
    PruningPause pause;
    // Now only another process can prune under us.
    for (int attempt = 0;; ++attempt) {
        try {
            return descend_once(base, segments, count, create);
        } catch (const ParentVanished&) {
            // Gives up after 33 attempts under the pause.
            if (attempt >= 32) throw std::system_error(ENOENT, std::generic_category(), "mkdir");
        }
    }
}

void remove_created_dirs(Descent& d, const std::vector<std::string>& segments) {
    for (auto it = d.created.rbegin(); it != d.created.rend(); ++it) {
        std::size_t i = *it;
        // chain[i+1] exists only if segment i was opened; a later failure can leave a created
        // directory unopened.
        if (i + 1 >= d.chain.size()) continue;  // never opened
        // chain[i] is the directory that holds segment i.
        if (remove_dir_at(d.chain[i].get(), segments[i]) != 0) break;
    }
    d.created.clear();
}

namespace {

bool walk_dir(int fd, std::string& prefix, const FileVisitor& on_file,
              const std::function<bool(std::string_view)>* skip_top, bool want_stat) {
    DIR* dir = open_dir_stream(fd);
    if (!dir) return true;
    bool keep_going = true;
    while (keep_going) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        // Recursive calls pass nullptr, so skip_top filters only the start directory.
        if (skip_top && *skip_top && (*skip_top)(name)) continue;

        unsigned char type = entry->d_type;
        struct stat st {};
        bool have_stat = false;
        // Stats only where the entry type is unknown or the caller wants the full stat of regular
        // files.
        if (type == DT_UNKNOWN || (type == DT_REG && want_stat)) {
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            have_stat = true;
            // Anything neither directory nor regular file is tagged DT_LNK, which is neither
            // reported nor entered.
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        // One prefix buffer serves the whole walk: each entry appends its name and the resize
        // restores it.
        std::size_t old_size = prefix.size();
        if (!prefix.empty()) prefix += '/';
        prefix += name;
        if (type == DT_REG) {
            if (!have_stat) st.st_mode = S_IFREG;
            keep_going = on_file(prefix, st);
        } else if (type == DT_DIR) {
            UniqueFd sub(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) keep_going = walk_dir(sub.get(), prefix, on_file, nullptr, want_stat);
        }
        prefix.resize(old_size);
    }
    ::closedir(dir);
    // A false from any depth propagates up and ends every enclosing loop.
    return keep_going;
}

}  // namespace

void walk_files_parallel(int dir_fd, std::size_t workers, const ParallelFileVisitor& on_file,
                         const std::function<bool(std::string_view)>& skip_top) {
    // A directory still to read: its name inside a parent that is kept open (each level is opened
    // with O_NOFOLLOW from its parent, as in the sequential walk).
    struct Pending {
        // Shared by the queued children, so the parent stays open until each has been opened from
        // it.
        std::shared_ptr<UniqueFd> parent;  // null for the start directory
        std::string name;
        std::string prefix;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Pending> pending{Pending{}};
    // Workers currently holding an item; with an empty stack, zero busy means no more work can
    // appear.
    std::size_t busy = 0;

    auto worker = [&](std::size_t index) {
        for (;;) {
            Pending item;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !pending.empty() || busy == 0; });
                if (pending.empty()) return;  // nothing queued and nobody left to queue more
                // The stack is LIFO, so the walk goes mostly depth-first.
                item = std::move(pending.back());
                pending.pop_back();
                ++busy;
            }
            std::vector<Pending> found;
            auto fd = std::make_shared<UniqueFd>(
                item.parent ? ::openat(item.parent->get(), item.name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                            : ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            DIR* dir = *fd ? open_dir_stream(fd->get()) : nullptr;
            if (dir) {
                std::string path;
                while (dirent* entry = ::readdir(dir)) {
                    const char* name = entry->d_name;
                    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                    // Only the start directory has no parent, so skip_top applies at the top
                    // alone.
                    if (!item.parent && skip_top && skip_top(name)) continue;
                    path = item.prefix;
                    if (!path.empty()) path += '/';
                    path += name;
                    // Directories reported by type are queued without a stat.
                    if (entry->d_type == DT_DIR) {
                        found.push_back(Pending{fd, name, path});
                        continue;
                    }
                    // Other known types, links included, are skipped; DT_UNKNOWN is resolved by
                    // the stat below.
                    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
                    struct stat st {};
                    if (::fstatat(fd->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    if (S_ISREG(st.st_mode)) on_file(index, path, st);
                    else if (S_ISDIR(st.st_mode)) found.push_back(Pending{fd, name, path});
                }
                ::closedir(dir);
            }
            {
                std::lock_guard lock(mutex);
                // New work is pushed before busy drops, so no waiter sees an empty stack with zero
                // busy while work remains.
                for (auto& f : found) pending.push_back(std::move(f));
                --busy;
            }
            changed.notify_all();
        }
    };
    std::vector<std::jthread> threads;
    // The caller runs as worker 0 alongside workers-1 threads; the jthreads are joined when the
    // vector goes out of scope. With workers 0 or 1 the caller walks alone.
    for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(worker, i);
    worker(0);
}

bool walk_files(int dir_fd, const FileVisitor& on_file, const std::function<bool(std::string_view)>& skip_top,
                bool want_stat) {
    std::string prefix;
    return walk_dir(dir_fd, prefix, on_file, &skip_top, want_stat);
}

namespace {

bool walk_dirs_at(int dir_fd, std::string& prefix, const DirVisitor& on_dir) {
    struct stat st {};
    // A directory that cannot be stat-ed is skipped without stopping the walk.
    if (::fstat(dir_fd, &st) != 0) return true;
    // Preorder: the directory is visited before its children are read, and false ends the walk
    // before they are.
    if (!on_dir(prefix, st, dir_fd)) return false;
    DIR* dir = open_dir_stream(dir_fd);
    if (!dir) return true;
    bool keep_going = true;
    while (keep_going) {
        dirent* entry = ::readdir(dir);
        if (!entry) break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        // DT_UNKNOWN entries are tried as well; the openat flags reject anything that is not a
        // real directory.
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        UniqueFd sub(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        std::size_t old_size = prefix.size();
        if (!prefix.empty()) prefix += '/';
        prefix += name;
        keep_going = walk_dirs_at(sub.get(), prefix, on_dir);
        prefix.resize(old_size);
    }
    ::closedir(dir);
    return keep_going;
}

}  // namespace

bool walk_dirs(int dir_fd, const DirVisitor& on_dir) {
    std::string prefix;
    return walk_dirs_at(dir_fd, prefix, on_dir);
}

std::vector<std::string> regular_files_in(int dir_fd) {
    std::vector<std::string> names;
    DIR* dir = open_dir_stream(dir_fd);
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        bool regular = entry->d_type == DT_REG;
        // Some file systems leave d_type unset; a stat that does not follow links then decides.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            regular = ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (regular) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

bool has_regular_file(const std::string& path, const std::function<bool(std::string_view)>& skip_top) {
    UniqueFd fd = open_dir_path(path);
    return fd && has_regular_file(fd.get(), skip_top);
}

bool has_regular_file(int dir_fd, const std::function<bool(std::string_view)>& skip_top) {
    bool found = false;
    // want_stat false avoids a stat per file; returning false stops at the first file found.
    walk_files(
        dir_fd,
        [&](std::string_view, const struct stat&) {
            found = true;
            return false;
        },
        skip_top, false);
    return found;
}

std::string errno_text(int err, std::string_view path) {
    return std::string(std::strerror(err)) + ": '" + std::string(path) + "'";
}

namespace {

// Removes one entry of `parent`, with the owner-permission retry; reports a final failure.
void remove_entry(int parent, const std::string& name, bool is_dir, const std::string& shown_path,
                  const std::function<void(const std::string&)>& on_failure) {
    int flags = is_dir ? AT_REMOVEDIR : 0;
    // ENOENT counts as success: the entry vanished meanwhile.
    if (::unlinkat(parent, name.c_str(), flags) == 0 || errno == ENOENT) return;
    // Read-only entries are the usual cause; make them the owner's and try once more.
    ::fchmodat(parent, name.c_str(), S_IRWXU, 0);
    if (::unlinkat(parent, name.c_str(), flags) == 0 || errno == ENOENT) return;
    on_failure(errno_text(errno, shown_path));
}

void remove_children(int fd, const std::string& shown, const std::function<void(const std::string&)>& on_failure) {
    DIR* dir = open_dir_stream(fd);
    if (!dir) return;
    // Names are gathered and the stream closed before anything is removed, since readdir may skip
    // or repeat entries when the directory changes under it.
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        // A link to a directory has type DT_LNK, so it is unlinked as a file and never entered.
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.emplace_back(name, is_dir);
    }
    ::closedir(dir);
    for (const auto& [name, is_dir] : entries) {
        std::string child_shown = shown + "/" + name;
        if (is_dir) {
            UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A directory without search or read permission is opened again after an owner-only
            // chmod.
            if (!sub && errno == EACCES) {
                ::fchmodat(fd, name.c_str(), S_IRWXU, 0);
                sub.reset(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            // Children go first because AT_REMOVEDIR succeeds only on an empty directory.
            if (sub) remove_children(sub.get(), child_shown, on_failure);
        }
        remove_entry(fd, name, is_dir, child_shown, on_failure);
    }
}

}  // namespace

bool remove_tree(const std::string& path, const std::function<void(const std::string&)>& on_failure) {
    struct stat st {};
    // lstat, so a link at `path` is seen as a link and removed as one.
    if (::lstat(path.c_str(), &st) != 0) return false;
    std::string parent_path = path.substr(0, path.find_last_of('/'));
    std::string name = path.substr(path.find_last_of('/') + 1);
    // A path like "/x" leaves an empty parent, which means the root.
    UniqueFd parent = open_dir_path(parent_path.empty() ? "/" : parent_path);
    if (!parent) return false;
    bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir) {
        UniqueFd fd = open_subdir(parent.get(), name);
        if (fd) remove_children(fd.get(), path, on_failure);
    }
    remove_entry(parent.get(), name, is_dir, path, on_failure);
    // True once the path existed; failures have gone to on_failure instead.
    return true;
}

}  // namespace harlix::storage
