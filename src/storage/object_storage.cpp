// ObjectStorage: construction, paths and the bucket operations.
#include "storage/object_storage.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "storage/internal.hpp"
#include "storage/names.hpp"
#include "storage/safe_fs.hpp"
#include "storage/temp_file.hpp"

namespace harlix::storage {
namespace fs = std::filesystem;

namespace {

// Passed to has_regular_file in delete_bucket as the test for entry names to pass over. It matches
// the INTERNAL_FOLDERS names only.
bool skip_internal(std::string_view name) { return is_internal_folder(name); }

// Sweeps every upload directory found in `parent` (one bucket's uploads): parts stream into
// temporary files inside their upload's directory, and a crash leaves them there.
void sweep_upload_dirs(const fs::path& parent) {
    // ec stops the walk at the first failure to read the directory. entry_ec absorbs errors on
    // single entries, which turn the tests false so that the entry is skipped. An entry that is a
    // link is not followed.
    std::error_code ec, entry_ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) sweep_stale_temp_files(it->path());
}

}  // namespace

// The lambda reads root_fd_ only when it is called. During this initialiser list root_fd_ is still
// empty; the body opens it.
ObjectStorage::ObjectStorage(fs::path root, ObjectStorageOptions options)
    : root_(std::move(root)), options_(options), commits_([this] { detail::flush_file_system(root_fd_.get()); }) {
    fs::create_directories(root_);
    // O_DIRECTORY makes the open fail unless root_ is a directory, and O_CLOEXEC keeps the
    // descriptor out of child processes.
    root_fd_ = util::UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd_) throw std::system_error(errno, std::generic_category(), "open " + root_.string());
    fs::create_directories(system_path() / "buckets");
    fs::create_directories(system_path() / "multipart");
    fs::create_directories(tmp_path());
    sweep_stale_temp_files(tmp_path());
    std::error_code ec, entry_ec;
    // Upload folders set aside for removal (see discard_upload_dir) whose removal a crash cut short.
    for (fs::directory_iterator it(tmp_path(), ec), end; !ec && it != end; it.increment(ec)) {
        // A trash folder is recognised by its extension. An entry that is a link is skipped, so
        // removal does not follow it out of tmp.
        if (it->path().extension() == fs::path(detail::TRASH_SUFFIX) && it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) {
            // Failures are swallowed: a folder that cannot be removed now stays and is found the
            // same way at the next start, and construction goes on.
            try {
                remove_tree(it->path().string(), [](const std::string&) {});
            } catch (const std::exception&) {
            }
        }
    }
    for (fs::directory_iterator it(system_path() / "multipart", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) sweep_upload_dirs(it->path());
    // Uploads begun by older versions live in the bucket's own ".multipart" folder.
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        // Every other directory in the root is treated as a bucket. Its legacy .multipart folder
        // is checked with symlink_status, so a link of that name is not swept.
        if (it->path().filename() == SYSTEM_DIR || !it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
        fs::path legacy = it->path() / ".multipart";
        if (fs::is_directory(fs::symlink_status(legacy, entry_ec))) sweep_upload_dirs(legacy);
    }
}

ObjectStorage::~ObjectStorage() { wait_for_background_work(); }

void ObjectStorage::wait_for_background_work() {
    std::vector<std::future<void>> tasks;
    {
        std::lock_guard lock(background_mutex_);
        // The tasks are waited for after the lock is released, so a task that calls in_background
        // does not block on background_mutex_.
        tasks.swap(background_);
    }
    for (auto& task : tasks) task.wait();
}

void ObjectStorage::in_background(Priority priority, std::function<void()> task) {
    std::lock_guard lock(background_mutex_);
    // Finished futures are dropped first, so the list holds little beyond the running tasks.
    // Erasing them does not block, because their results are ready.
    std::erase_if(background_, [](const std::future<void>& running) {
        return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    background_.push_back(std::async(std::launch::async, [priority, task = std::move(task)] {
        // The priority is lowered inside the new thread, before task runs, so only that thread is
        // affected.
        if (priority == Priority::low) detail::lower_this_thread_priority();
        task();
    }));
}

TempFile ObjectStorage::write_temp_document(std::string_view text, mode_t mode) const {
    TempFile tmp = TempFile::create_unnamed(tmp_path(), mode);
    util::write_all(tmp.fd(), text);
    return tmp;
}

void ObjectStorage::write_document(const fs::path& path, std::string_view text, util::AtomicWriteOptions options) const {
    TempFile tmp = write_temp_document(text, options.mode);
    // The data is flushed before the rename, so by the time the name points at the new file its
    // content is on disk.
    if (options.durable && ::fdatasync(tmp.fd()) != 0) throw std::system_error(errno, std::generic_category(), "fdatasync");
    // move_to returns 0 on success and an error number otherwise. With AT_FDCWD, a relative path
    // resolves against the working directory.
    if (int err = tmp.move_to(AT_FDCWD, path.c_str()))
        throw std::system_error(err, std::generic_category(), "rename " + path.string());
    // Flushing the directory makes the rename itself survive a crash.
    if (options.durable && options.sync_directory) util::fsync_directory(path.parent_path());
}

fs::path ObjectStorage::sidecar_path(const std::string& bucket, const std::vector<std::string>& segments) const {
    fs::path path = meta_path(bucket);
    // Every segment but the last becomes a folder under meta, so bucket "b" with {"a","x.txt"}
    // gives .../buckets/b/meta/a/x.txt.meta.json. segments must not be empty, because back() is
    // taken.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) path /= segments[i];
    return path / (segments.back() + ".meta.json");
}

// ---- buckets

void ObjectStorage::require_bucket(const std::string& bucket) {
    struct stat st {};
    // stat follows links, so a link to a directory passes as a bucket.
    if (::stat(bucket_path(bucket).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw StorageError("Bucket does not exist");
}

std::vector<BucketMeta> ObjectStorage::list_buckets() {
    std::vector<BucketMeta> buckets;
    for (const auto& entry : fs::directory_iterator(root_)) {
        std::string name = entry.path().filename().string();
        if (name == SYSTEM_DIR) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // The date given is the directory's status-change time, st_ctim.
        buckets.push_back(BucketMeta{std::move(name), to_system_time(st.st_ctim)});
    }
    // std::string comparison orders names byte by byte, so "a-b" comes before "a.b".
    std::sort(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return buckets;
}

bool ObjectStorage::bucket_exists(std::string_view bucket) {
    // An invalid name throws StorageError rather than returning false.
    std::string name = normalize_bucket_name(bucket);
    struct stat st {};
    return ::stat(bucket_path(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ObjectStorage::create_bucket(std::string_view bucket) {
    // The strict rule sees the raw name, and normalize_bucket_name then gives the directory name,
    // so a bucket is created only if both rules accept it.
    check_new_bucket_name(bucket);
    std::string name = normalize_bucket_name(bucket);
    // mkdir either creates the directory or fails, so of two concurrent creates of one name only
    // one succeeds and the other gets BucketExistsError. The process umask narrows 0777.
    if (::mkdir(bucket_path(name).c_str(), 0777) != 0) {
        if (errno == EEXIST) throw BucketExistsError();
        throw std::system_error(errno, std::generic_category(), "mkdir " + bucket_path(name).string());
    }
    fs::create_directories(system_bucket_path(name));
    // Flushes the root so that the new bucket's directory entry reaches the disk.
    if (options_.durable) util::fsync_directory(root_);
}

void ObjectStorage::delete_bucket(std::string_view bucket) {
    std::string name = normalize_bucket_name(bucket);
    std::string dir = bucket_path(name).string();
    util::UniqueFd bucket_fd = open_dir_path(dir);
    if (!bucket_fd) throw StorageError("Bucket does not exist");

    if (has_regular_file(bucket_fd.get(), skip_internal)) throw StorageError("Bucket not empty");

    auto legacy_has_files = [&](const char* folder) {
        util::UniqueFd fd = open_subdir(bucket_fd.get(), folder);
        return fd && has_regular_file(fd.get());
    };
    // Archived versions and uploads are looked for both in the system folders and in the bucket's
    // legacy folders.
    if (has_regular_file(versions_path(name).string()) || legacy_has_files(".versions"))
        throw StorageError("Bucket contains archived object versions");
    if (has_regular_file(multipart_path(name).string()) || legacy_has_files(".multipart"))
        throw StorageError("Bucket has active multipart uploads");
    bucket_fd.reset();

    auto fail = [](const std::string& error) { throw StorageError("Unable to delete bucket contents: " + error); };
    try {
        remove_tree(dir, fail);
        // A listing's background write of the ETag index may put its file into the system folder
        // while it is being emptied; then it is emptied again.
        for (int attempt = 0;; ++attempt) {
            try {
                remove_tree(system_bucket_path(name).string(), fail);
                break;
            } catch (const StorageError&) {
                // attempt runs 0, 1 and 2, and the third failure is rethrown, so the system folder
                // is tried at most three times.
                if (attempt >= 2) throw;
            }
        }
        remove_tree(multipart_path(name).string(), fail);
    } catch (const std::system_error& e) {
        // Only these two error codes become the "in use" message; every other system_error
        // propagates unchanged.
        if (e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted)
            throw StorageError("Bucket in use. Close open files and try again");
        throw;
    }
    // Cached state is dropped only after every removal has succeeded. An exception above leaves
    // the index and the ETag base untouched.
    invalidate_object_index(name);
    std::lock_guard lock(index_mutex_);
    // The bucket's last ETag rebuild is forgotten, so a bucket created later under this name
    // starts with no ETag base.
    etag_bases_.erase(name);
}

}  // namespace harlix::storage
