// ObjectStorage: writing, reading, deleting and purging objects, and their metadata sidecars.
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "storage/internal.hpp"
#include "storage/key_lock.hpp"
#include "storage/names.hpp"
#include "storage/object_storage.hpp"
#include "storage/safe_fs.hpp"
#include "storage/temp_file.hpp"
#include "util/encoding.hpp"
#include "util/file_md5.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace harlix::storage {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// Deletes an object file with up to three attempts. A file held open elsewhere can refuse
// deletion on some hosts (reported as a permission failure); here the attempts follow at once.
void safe_delete(int dir_fd, const std::string& name, const fs::path& shown) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return;
        if (errno != EACCES && errno != EPERM)
            throw StorageError("Unable to delete object: " + errno_text(errno, shown.string()));
    }
    throw StorageError("Object file is currently in use. Close active previews or wait and try again.");
}

// Removes the object's emptied directories from the deepest up, never the bucket directory.
void remove_empty_parents(Descent& d, const std::vector<std::string>& segments) {
    for (std::size_t i = segments.size() - 1; i-- > 0;) {
        bool removed = false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (remove_dir_at(d.chain[i].get(), segments[i]) == 0 || errno == ENOENT) {
                removed = true;
                break;
            }
            if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) return;  // still in use: leave it
            if (attempt < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!removed) return;
    }
}

}  // namespace

void ObjectStorage::place_sidecar(TempFile& tmp, const fs::path& path) {
    std::optional<PruningPause> pause;
    for (int attempt = 0;; ++attempt) {
        try {
            fs::create_directories(path.parent_path());
            if (int err = tmp.move_to(AT_FDCWD, path.c_str()))
                throw std::system_error(err, std::generic_category(), "rename " + path.string());
            return;
        } catch (const std::system_error& e) {
            // A delete of a neighbouring key may prune a directory between our mkdir and rename
            // (or inside create_directories, which then reports the entry it just saw vanish).
            bool raced = e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::file_exists;
            if (!raced || attempt >= 32) throw;
            if (!pause) pause.emplace();
        }
    }
}

bool ObjectStorage::place_first_sidecar(TempFile& tmp, const fs::path& path) {
    // One call for the common case, a new key in a folder that exists.
    const int err = tmp.move_to(AT_FDCWD, path.c_str(), false);
    if (err == 0) return true;
    if (err != ENOENT) return false;  // one is there (EEXIST), or no such rename here (EINVAL)
    place_sidecar(tmp, path);           // no folder, so no sidecar either
    return true;
}

void ObjectStorage::write_sidecar(const fs::path& path, const std::string& text) {
    TempFile tmp = write_temp_document(text, 0644);
    if (options_.durable && ::fdatasync(tmp.fd()) != 0) throw std::system_error(errno, std::generic_category(), "fdatasync");
    place_sidecar(tmp, path);
}

void ObjectStorage::delete_sidecars(const std::string& bucket, const std::vector<std::string>& segments) {
    std::vector<std::string> names = segments;
    names.back() += SIDECAR_SUFFIX;
    remove_file_and_empty_parents(meta_path(bucket).string(), names, 0);
    names.insert(names.begin(), ".meta");  // the legacy sidecar lives inside the bucket directory
    remove_file_and_empty_parents(bucket_path(bucket).string(), names, 1);
}

std::optional<struct stat> ObjectStorage::install_object(const std::string& bucket,
                                                         const std::vector<std::string>& segments, ParentDirs& parent,
                                                         TempFile& tmp, const std::optional<std::string>& sidecar_text) {
    const std::string& leaf = segments.back();
    const fs::path sidecar = sidecar_path(bucket, segments);
    // While little else waits to be written, one flush of the file system serves all the writers
    // of the moment; otherwise a flush of it would wait for all that, and each file and folder is
    // flushed on its own.
    const bool shared = options_.durable && options_.shared_flushes && little_pending_writeback();
    std::optional<TempFile> sidecar_tmp;
    if (sidecar_text) sidecar_tmp.emplace(write_temp_document(*sidecar_text, 0644));
    // Both files are on the disk before a name points at them: a crash leaves the previous
    // object or the new one, never a name over content that was not written. The data's
    // writeback was started by the caller, so its flush mostly rides on the sidecar's.
    if (!shared && options_.durable) {
        for (int fd : {sidecar_tmp ? sidecar_tmp->fd() : -1, tmp.fd()})
            if (fd >= 0 && ::fdatasync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fdatasync");
    }

    std::optional<struct stat> placed;
    std::optional<IndexFold> fold;
    auto put_in_place = [&] {
        KeyStripes::Hold stripe = key_stripes_.lock(bucket, join_key(segments));
        // The new sidecar goes first, so that one that cannot be placed changes nothing; a failed
        // rename of the object puts the previous one back.
        std::optional<std::string> previous_sidecar;
        if (!sidecar_tmp || !place_first_sidecar(*sidecar_tmp, sidecar)) {
            previous_sidecar = util::read_file(sidecar);
            if (sidecar_tmp) place_sidecar(*sidecar_tmp, sidecar);
            else if (previous_sidecar) ::unlink(sidecar.c_str());
        }
        try {
            std::optional<PruningPause> pause;
            for (int attempt = 0;; ++attempt) {
                const int err = tmp.move_to(parent.dir(), leaf.c_str());
                if (err == 0) break;
                if (err == EISDIR || err == ENOTEMPTY || err == EEXIST)
                    throw StorageError("Object key conflicts with existing keys below it");
                if (err != ENOENT || attempt >= 32) throw std::system_error(err, std::generic_category(), "rename");
                // A delete pruned our directory since we opened it.
                if (!pause) pause.emplace();
                parent.again();
            }
        } catch (...) {
            try {
                if (previous_sidecar)
                    write_document(sidecar, *previous_sidecar, {.durable = options_.durable});
                else if (sidecar_text)
                    ::unlink(sidecar.c_str());
            } catch (const std::exception&) {
            }
            throw;
        }
        parent.keep();
        if (struct stat st {}; ::fstat(tmp.fd(), &st) == 0) placed = st;
        // Under the stripe, so that a key's changes enter the index in the order they reached the disk.
        if (placed)
            fold = note_object_change(bucket, installed_object(join_key(segments),
                                                               static_cast<std::uint64_t>(placed->st_size),
                                                               to_system_time(placed->st_mtim), sidecar_text));
        else
            invalidate_object_index(bucket);
        // Without a sidecar of its own the object must not show a legacy one either.
        if (!sidecar_text) delete_sidecars(bucket, segments);
    };
    // A merge that the section made due runs in any case: the index waits for it.
    auto fold_noted_changes = [&] {
        if (fold) fold_object_changes(bucket, *fold);
    };
    try {
        // Shared: the flushes before and after, shared with the other writers of the moment; the
        // renames also cover the directories made for them.
        if (shared) commits_.commit(put_in_place);
        else put_in_place();
    } catch (...) {
        fold_noted_changes();
        throw;
    }
    invalidate_stats_cache(bucket);
    fold_noted_changes();
    if (!shared && options_.durable) {
        flush_directory(parent.dir());
        for (std::size_t i : parent.descent().created) flush_directory(parent.descent().chain[i].get());  // new entries
        if (sidecar_text) {
            util::UniqueFd sidecar_dir(::open(sidecar.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (sidecar_dir) flush_directory(sidecar_dir.get());
        }
    }
    return placed;
}

ObjectMeta ObjectStorage::put_object(std::string_view bucket, std::string_view key, util::InputStream& data,
                                     PutObjectOptions options) {
    std::string name = normalize_bucket_name(bucket);
    std::vector<std::string> segments = parse_object_key(key);
    std::string canonical = join_key(segments);
    const std::string& leaf = segments.back();
    const std::string bucket_dir = bucket_path(name).string();

    ParentDirs parent(bucket_dir, segments);

    struct stat existing {};
    bool overwrite = false;
    std::uint64_t old_size = 0;
    if (stat_entry(parent.dir(), leaf, existing)) {
        if (S_ISDIR(existing.st_mode)) throw StorageError("Object key conflicts with existing keys below it");
        // A link or special file at the key is not an object; the rename below replaces the
        // entry itself and never writes through it.
        if (S_ISREG(existing.st_mode)) {
            overwrite = true;
            old_size = static_cast<std::uint64_t>(existing.st_size);
        }
    }

    // Stream the body to a temporary file, hashing each block on the way.
    TempFile tmp = TempFile::create_unnamed(tmp_path());
    HashingWriter writer(tmp.fd(), options_.durable);
    writer.copy_from(data);
    const std::uint64_t new_size = writer.size();

    // Archived only once the whole body is here: a write that breaks off (a client gone, a body
    // that fails its checksum) must not leave a version of content that was never replaced.
    if (overwrite && versioning_enabled(name)) archive_current_object(name, segments, "overwrite");

    if (options.enforce_quota) {
        std::uint64_t additional = new_size > old_size ? new_size - old_size : 0;
        QuotaCheck check = check_write_quota(name, additional, overwrite ? 0 : 1);  // its folder is open above
        if (!check.allowed)
            throw QuotaExceededError(check.message.value_or("Quota exceeded"), check.quota.value_or(BucketQuota{}),
                                     check.usage.value_or(BucketUsage{}));
    }
    const std::string etag = writer.finish(HashingWriter::Flush::by_install);
    Metadata stored;
    stored.set("__etag__", etag);
    stored.set("__size__", std::to_string(new_size));
    if (options.metadata) merge_normalized(stored, *options.metadata);
    util::Json doc = util::Json::object();
    doc["metadata"] = metadata_to_json(stored);

    const std::optional<struct stat> placed = install_object(name, segments, parent, tmp, util::to_storage_json(doc));
    if (placed) util::FileMd5Cache::shared().remember_written(*placed, etag);  // a read-back needs no hashing

    ObjectMeta meta;
    meta.key = canonical;
    meta.size = new_size;
    meta.last_modified = placed ? to_system_time(placed->st_mtim) : std::chrono::system_clock::now();
    meta.etag = etag;
    meta.metadata = std::move(options.metadata);
    return meta;
}

util::UniqueFd ObjectStorage::open_object(std::string_view bucket, std::string_view key) {
    std::string name = normalize_bucket_name(bucket);
    util::UniqueFd fd = open_regular_beneath(bucket_path(name).string(), parse_object_key(key));
    if (!fd) throw StorageError("Object not found");
    return fd;
}

OpenedObject ObjectStorage::open_object_for_read(std::string_view bucket, std::string_view key) {
    std::string name = normalize_bucket_name(bucket);
    std::vector<std::string> segments = parse_object_key(key);
    OpenedObject opened;
    opened.file = open_regular_beneath(bucket_path(name).string(), segments, &opened.status);
    if (!opened.file) throw StorageError("Object not found");
    // The open has just found the bucket's folder; no need to look for it again.
    opened.metadata = read_object_metadata(name, segments);
    return opened;
}

fs::path ObjectStorage::get_object_path(std::string_view bucket, std::string_view key) {
    open_object(bucket, key);  // every check, without following links
    fs::path path = bucket_path(normalize_bucket_name(bucket));
    for (const auto& segment : parse_object_key(key)) path /= segment;
    return path;
}

Metadata ObjectStorage::get_object_metadata(std::string_view bucket, std::string_view key) {
    std::string name = normalize_bucket_name(bucket);
    std::vector<std::string> segments = parse_object_key(key);
    struct stat st {};
    if (::stat(bucket_path(name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return read_object_metadata(name, segments);
}

Metadata ObjectStorage::read_object_metadata(const std::string& name, const std::vector<std::string>& segments) {
    std::vector<std::string> names = segments;
    names.back() += SIDECAR_SUFFIX;
    const std::string base = meta_path(name).string();
    // A sidecar unchanged since this process last read it is looked at, not read again. The look
    // follows no link in the last segment; the read below follows none anywhere, and a sidecar
    // only enters the cache from that read.
    const std::optional<std::string> path = path_beneath(base, names);
    struct stat seen {};
    bool exists = true;
    if (path && ::lstat(path->c_str(), &seen) == 0) {
        if (auto cached = sidecars_.find(*path, seen)) return std::move(*cached);
    } else if (path && (errno == ENOENT || errno == ENOTDIR)) {
        exists = false;
    }
    struct stat read_as {};
    const bool cacheable = exists && path && S_ISREG(seen.st_mode) && sidecars_.settled(seen);
    std::optional<std::string> text;
    if (exists) text = read_file_beneath(base, names, exists, cacheable ? &read_as : nullptr);
    if (!exists) {
        names.insert(names.begin(), ".meta");
        text = read_file_beneath(bucket_path(name).string(), names, exists);
    }
    if (!text) return {};
    util::Json doc = util::Json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    Metadata metadata = metadata_from_json(doc);
    if (cacheable) sidecars_.remember(*path, seen, read_as, metadata);
    return metadata;
}

void ObjectStorage::delete_object(std::string_view bucket, std::string_view key) {
    std::string name = normalize_bucket_name(bucket);
    std::vector<std::string> segments = parse_object_key(key);
    std::string canonical = join_key(segments);
    Descent d = descend(bucket_path(name).string(), segments, segments.size() - 1, false);
    if (d.status != Descent::Status::ok) return;
    struct stat st {};
    if (!stat_entry(d.dir(), segments.back(), st) || !S_ISREG(st.st_mode)) return;

    if (versioning_enabled(name)) archive_current_object(name, segments, "delete");
    {
        KeyStripes::Hold stripe = key_stripes_.lock(name, canonical);
        safe_delete(d.dir(), segments.back(), bucket_path(name) / canonical);
        delete_sidecars(name, segments);
        record_object_change(name, {canonical, std::nullopt});
    }
    invalidate_stats_cache(name);
    remove_empty_parents(d, segments);
}

void ObjectStorage::purge_versions(const std::string& bucket, const std::vector<std::string>& segments) {
    auto purge_in = [&](const std::string& base, const std::vector<std::string>& path) {
        Descent d;
        try {
            d = descend(base, path, path.size(), false);
        } catch (const std::system_error&) {
            return;
        }
        if (d.status != Descent::Status::ok) return;
        int fd = d.dir();
        DIR* dir = open_dir_stream(fd);
        if (!dir) return;
        std::vector<std::string> doomed;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view n = entry->d_name;
            if (!n.ends_with(".bin") && !n.ends_with(".json")) continue;
            struct stat st {};
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                doomed.emplace_back(n);
        }
        ::closedir(dir);
        for (const auto& n : doomed) ::unlinkat(fd, n.c_str(), 0);
        remove_dir_at(d.chain[path.size() - 1].get(), path.back());  // only if empty
    };
    purge_in(versions_path(bucket).string(), segments);
    std::vector<std::string> legacy = segments;
    legacy.insert(legacy.begin(), ".versions");
    purge_in(bucket_path(bucket).string(), legacy);
}

void ObjectStorage::purge_object(std::string_view bucket, std::string_view key) {
    std::string name = normalize_bucket_name(bucket);
    std::vector<std::string> segments = parse_object_key(key);
    std::string canonical = join_key(segments);
    Descent d = descend(bucket_path(name).string(), segments, segments.size() - 1, false);
    {
        KeyStripes::Hold stripe = key_stripes_.lock(name, canonical);
        struct stat st {};
        if (d.status == Descent::Status::ok && stat_entry(d.dir(), segments.back(), st) && S_ISREG(st.st_mode))
            safe_delete(d.dir(), segments.back(), bucket_path(name) / canonical);
        delete_sidecars(name, segments);
        record_object_change(name, {canonical, std::nullopt});
    }
    purge_versions(name, segments);
    invalidate_stats_cache(name);
    if (d.status == Descent::Status::ok) remove_empty_parents(d, segments);
}

std::string ObjectStorage::compute_etag(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    util::Md5 md5;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read " + path.string());
        }
        md5.update(buffer, static_cast<std::size_t>(n));
    }
    return md5.hex_digest();
}

}  // namespace harlix::storage
