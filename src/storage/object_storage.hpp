#pragma once
// ObjectStorage: the on-disk storage engine. Buckets are directories in the storage root, objects
// are regular files at the path their key spells; everything else lives in the root's system
// directory. One instance per server process, shared by all worker threads.
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <sys/stat.h>

#include "storage/commit_queue.hpp"
#include "storage/key_lock.hpp"
#include "storage/object_store.hpp"
#include "storage/sidecar_cache.hpp"
#include "util/fs.hpp"

namespace harlix::storage {

namespace detail {
class ParentDirs;
}
class TempFile;

// How long a process keeps a bucket's object index before walking the bucket again.
inline constexpr std::chrono::seconds KEY_INDEX_CACHE_TTL{30};

struct ObjectStorageOptions {
    // Flush each object's data before it is renamed into place, and its directory after, so that
    // an acknowledged write survives a power cut. Off only for benchmarks and throwaway data.
    bool durable = true;
    // With `durable`: while little else waits to be written on the machine, concurrent writes
    // share flushes of the whole file system, which costs far less than flushing each file and
    // folder on its own; otherwise (or when this is off) each write flushes its own.
    bool shared_flushes = true;
    // How long a process trusts its index of a bucket's objects before walking the bucket again.
    // Writes through this process keep the index up to date; other processes' show after this.
    std::chrono::seconds index_ttl = KEY_INDEX_CACHE_TTL;
};

struct SidecarReading;

// A bucket's objects as one listing sees them: sorted by key, shared read-only between the
// listings that use it.
struct ObjectIndex {
    std::vector<ObjectMeta> objects;
    // When a large bucket's ETags were not known yet, the index is served before they are all
    // read: the entries marked here have no ETag, and `etags_later` brings the whole map once it
    // is read (null if the reading failed). Empty when every ETag is in place.
    std::vector<bool> etag_pending;
    std::shared_future<std::shared_ptr<const std::unordered_map<std::string, std::string>>> etags_later;
    // The sidecars being read for `etags_later`, in key order, each ETag shown as soon as it is
    // read: the pages of a first walk find those ahead of them read already.
    std::shared_future<std::shared_ptr<const SidecarReading>> reading;
};

// A change this process made to a bucket's objects after its index was walked: the object as now
// stored (without metadata), or none for a key removed.
struct IndexChange {
    std::string key;
    std::optional<ObjectMeta> object;
};
// One change per key, sorted by key; replaced whole by each write, so a listing may hold one.
using IndexChanges = std::vector<IndexChange>;

// What a listing reads: the index as walked, and the changes made since on top of it.
struct IndexView {
    std::shared_ptr<const ObjectIndex> index;
    std::shared_ptr<const IndexChanges> changes;  // null when there are none
};

// The ETags a rebuild of a bucket's ETag index found, dated a little before its reading began.
// Sidecars are only replaced by a rename, which stamps both the sidecar and its directory; so an
// entry stays right for every sidecar whose stamp is not later than the date, and the next
// rebuild reads only the sidecars replaced since.
struct EtagBase {
    std::unordered_map<std::string, std::string> etags;
    struct timespec date {};
};

class ObjectStorage final : public ObjectStore {
public:
    // The most objects list_objects_all returns.
    static constexpr int LIST_ALL_LIMIT = 100000;

    // Creates the root and its system directories if missing, and removes temporary files that
    // a crashed process left behind (never those another live process is still writing).
    explicit ObjectStorage(std::filesystem::path root, ObjectStorageOptions options = {});
    ~ObjectStorage() override;
    // Waits for what listings left running: reading a large bucket's ETags, writing its index.
    void wait_for_background_work();
    ObjectStorage(const ObjectStorage&) = delete;
    ObjectStorage& operator=(const ObjectStorage&) = delete;

    const std::filesystem::path& root() const override { return root_; }

    std::vector<BucketMeta> list_buckets() override;
    bool bucket_exists(std::string_view bucket) override;
    void create_bucket(std::string_view bucket) override;
    void delete_bucket(std::string_view bucket) override;

    ObjectMeta put_object(std::string_view bucket, std::string_view key, util::InputStream& data,
                          PutObjectOptions options = {}) override;
    std::filesystem::path get_object_path(std::string_view bucket, std::string_view key) override;
    util::UniqueFd open_object(std::string_view bucket, std::string_view key) override;
    OpenedObject open_object_for_read(std::string_view bucket, std::string_view key) override;
    Metadata get_object_metadata(std::string_view bucket, std::string_view key) override;
    void delete_object(std::string_view bucket, std::string_view key) override;
    void purge_object(std::string_view bucket, std::string_view key) override;
    std::string compute_etag(const std::filesystem::path& path) override;

    ListObjectsResult list_objects(std::string_view bucket, const ListObjectsOptions& options = {}) override;
    std::vector<ObjectMeta> list_objects_all(std::string_view bucket) override;
    BucketStats bucket_stats(std::string_view bucket, int cache_ttl = 60) override;

    std::vector<ObjectVersion> list_object_versions(std::string_view bucket, std::string_view key) override;
    ObjectMeta restore_object_version(std::string_view bucket, std::string_view key,
                                      std::string_view version_id) override;
    std::vector<OrphanedObject> list_orphaned_objects(std::string_view bucket) override;

    bool is_versioning_enabled(std::string_view bucket) override;
    void set_bucket_versioning(std::string_view bucket, bool enabled) override;
    std::vector<Tag> get_bucket_tags(std::string_view bucket) override;
    void set_bucket_tags(std::string_view bucket, const std::optional<std::vector<Tag>>& tags) override;
    util::Json get_bucket_cors(std::string_view bucket) override;
    void set_bucket_cors(std::string_view bucket, const std::optional<util::Json>& rules) override;
    util::Json get_bucket_encryption(std::string_view bucket) override;
    void set_bucket_encryption(std::string_view bucket, const std::optional<util::Json>& config) override;
    std::optional<util::Json> get_bucket_lifecycle(std::string_view bucket) override;
    void set_bucket_lifecycle(std::string_view bucket, const std::optional<util::Json>& rules) override;
    BucketQuota get_bucket_quota(std::string_view bucket) override;
    void set_bucket_quota(std::string_view bucket, std::optional<std::int64_t> max_bytes,
                          std::optional<std::int64_t> max_objects) override;
    QuotaCheck check_quota(std::string_view bucket, std::uint64_t additional_bytes = 0,
                           std::uint64_t additional_objects = 0) override;

    std::vector<Tag> get_object_tags(std::string_view bucket, std::string_view key) override;
    void set_object_tags(std::string_view bucket, std::string_view key,
                         const std::optional<std::vector<Tag>>& tags) override;
    void delete_object_tags(std::string_view bucket, std::string_view key) override;

    std::string initiate_multipart_upload(std::string_view bucket, std::string_view key,
                                          std::optional<Metadata> metadata = std::nullopt) override;
    std::string upload_multipart_part(std::string_view bucket, std::string_view upload_id, std::int64_t part_number,
                                      util::InputStream& data) override;
    ObjectMeta complete_multipart_upload(std::string_view bucket, std::string_view upload_id,
                                         const std::vector<CompletedPart>& parts, bool enforce_quota = true) override;
    void abort_multipart_upload(std::string_view bucket, std::string_view upload_id) override;
    std::vector<MultipartPart> list_multipart_parts(std::string_view bucket, std::string_view upload_id) override;

    // ---- paths (bucket names here are directory names, after the bucket-name rule)
    std::filesystem::path bucket_path(const std::string& bucket) const { return root_ / bucket; }
    std::filesystem::path system_path() const { return root_ / ".harlix.sys"; }
    std::filesystem::path tmp_path() const { return system_path() / "tmp"; }
    std::filesystem::path system_bucket_path(const std::string& bucket) const {
        return system_path() / "buckets" / bucket;
    }
    std::filesystem::path meta_path(const std::string& bucket) const { return system_bucket_path(bucket) / "meta"; }
    std::filesystem::path versions_path(const std::string& bucket) const {
        return system_bucket_path(bucket) / "versions";
    }
    std::filesystem::path locks_path(const std::string& bucket) const { return system_bucket_path(bucket) / "locks"; }
    std::filesystem::path multipart_path(const std::string& bucket) const {
        return system_path() / "multipart" / bucket;
    }
    std::filesystem::path sidecar_path(const std::string& bucket, const std::vector<std::string>& segments) const;
    std::filesystem::path bucket_config_path(const std::string& bucket) const {
        return system_bucket_path(bucket) / ".bucket.json";
    }

private:
    // The metadata map of the key's sidecar (then its legacy sidecar), without looking for the bucket.
    Metadata read_object_metadata(const std::string& bucket, const std::vector<std::string>& segments);

    // ---- versioning, quotas and bucket configuration as object writes consult them
    // The bucket's versioning flag, read anew at every call (no existence check).
    bool versioning_enabled(const std::string& bucket);
    // Copies the key's current object (if any) into its archive with the given reason.
    void archive_current_object(const std::string& bucket, const std::vector<std::string>& segments,
                                std::string_view reason);
    // check_quota for a bucket (normalized name) that the caller has just found.
    QuotaCheck check_write_quota(const std::string& bucket, std::uint64_t additional_bytes,
                                 std::uint64_t additional_objects);
    // "Bucket does not exist" unless the bucket directory is there.
    void require_bucket(const std::string& bucket);
    // The bucket's .bucket.json ({} when missing or malformed).
    util::Json read_bucket_config(const std::string& bucket);
    // Reads the document, lets `change` edit it and writes it back whole, one change of a bucket
    // at a time in this process.
    void update_bucket_config(const std::string& bucket, const std::function<void(util::Json&)>& change);

    // ---- caches: every operation that writes, replaces or removes an object updates both
    // Drops this process's object index of a bucket and sets its persisted ETag index aside.
    void invalidate_object_index(const std::string& bucket);
    // Puts a write or removal of one object into this process's index of its bucket, and sets the
    // persisted ETag index aside. Called under the key's stripe, so that a key's changes enter the
    // index in the order they reached the disk.
    void record_object_change(const std::string& bucket, IndexChange change);
    // The two halves of it: the change is noted under the stripe, and when that leaves enough
    // changes on top of the index, they are merged into it afterwards, outside every lock (a
    // merge of a large bucket takes a while).
    struct IndexFold {
        std::shared_ptr<const ObjectIndex> index;
        std::shared_ptr<const IndexChanges> changes;
    };
    [[nodiscard]] std::optional<IndexFold> note_object_change(const std::string& bucket, IndexChange change);
    void fold_object_changes(const std::string& bucket, const IndexFold& fold);
    // The object just installed at `key`, as a listing would show it.
    static IndexChange installed_object(std::string key, std::uint64_t size, SystemTime last_modified,
                                        const std::optional<std::string>& sidecar_text);
    // Deletes a bucket's cached statistics.
    void invalidate_stats_cache(const std::string& bucket);

    // ---- object helpers
    // Replaces a sidecar as one step, its content flushed when durable (its folder is not).
    void write_sidecar(const std::filesystem::path& path, const std::string& text);
    // Renames a finished temporary file to `path`, making its directories.
    void place_sidecar(TempFile& tmp, const std::filesystem::path& path);
    // Places the new sidecar when no sidecar is there, and then returns true; false, leaving
    // everything as it was, when one is there (or the file system cannot tell in the rename).
    bool place_first_sidecar(TempFile& tmp, const std::filesystem::path& path);
    // A new temporary file in the tmp directory, whose start-up sweep removes what a crash
    // leaves, holding `text`; not flushed.
    TempFile write_temp_document(std::string_view text, mode_t mode) const;
    // Replaces a storage document as one step, as util::atomic_write_file does, but with the
    // temporary file in the tmp directory.
    void write_document(const std::filesystem::path& path, std::string_view text,
                        util::AtomicWriteOptions options) const;
    // Puts a finished temporary file in place as the key's object, with its sidecar (or, without
    // one, no sidecar at all). When durable, both files reach the disk before a name points at
    // them, and the renames before it returns (see HashingWriter::Flush). It holds the key's
    // stripe for the renames only. `parent` is the descent to the object's directory; it is redone if a
    // neighbour's delete prunes the directory meanwhile, and kept once the object is in. The
    // bucket's statistics are invalidated and its object index updated. Returns the placed file's
    // status, if it could be read.
    std::optional<struct stat> install_object(const std::string& bucket, const std::vector<std::string>& segments,
                                              detail::ParentDirs& parent, TempFile& tmp,
                                              const std::optional<std::string>& sidecar_text);
    void delete_sidecars(const std::string& bucket, const std::vector<std::string>& segments);
    void purge_versions(const std::string& bucket, const std::vector<std::string>& segments);
    IndexView object_index(const std::string& bucket);
    std::shared_ptr<const ObjectIndex> build_object_index(const std::string& bucket);
    // Gives each object its ETag from `etags`, or from its sidecar, or the fallback.
    void fill_etags(ObjectIndex& index, const std::unordered_map<std::string, std::string>& etags,
                    const std::string& bucket);
    // The bucket's key-to-ETag map in steps. The plan takes the persisted index when it is fresh,
    // and otherwise what an earlier result still knows, listing the sidecars left to read;
    // finishing reads those (at low priority in the `background`) and dates the result, which
    // the next rebuild starts from; persisting writes it as the bucket's ETag index.
    struct EtagPlan;
    EtagPlan plan_etag_index(const std::string& bucket);
    // Reads the sidecars of `reading` when given one, else those of the plan.
    std::shared_ptr<const EtagBase> finish_etag_index(const std::string& bucket, EtagPlan plan, bool background,
                                                      SidecarReading* reading = nullptr);
    void persist_etag_index(const std::string& bucket, const EtagBase& result);
    // Persists in the background; a newer result for the bucket replaces one still waiting.
    void persist_etag_index_later(const std::string& bucket, std::shared_ptr<const EtagBase> result);
    // Reads the rest of a large bucket's ETags after its first listing was answered, puts a
    // complete index in place of `partial` if nothing was written meanwhile, and persists it.
    void complete_object_index(const std::string& bucket, EtagPlan plan, const std::weak_ptr<const ObjectIndex>& partial,
                               std::promise<std::shared_ptr<const std::unordered_map<std::string, std::string>>> done,
                               std::promise<std::shared_ptr<const SidecarReading>> reading);
    // Removes a finished or aborted upload's folder at once from where uploads are found, and its
    // content in the background.
    void discard_upload_dir(const std::filesystem::path& dir);
    // Runs `task` on a thread of its own; the destructor waits for it. Low-priority tasks take
    // little processor time from requests.
    enum class Priority { normal, low };
    void in_background(Priority priority, std::function<void()> task);

    struct IndexSlot {
        std::uint64_t generation = 0;  // bumped by every invalidation
        std::shared_ptr<const ObjectIndex> index;
        std::shared_ptr<const IndexChanges> changes;  // on top of `index`
        std::chrono::steady_clock::time_point build_started;
        // A build in flight, which listings of the same generation wait for instead of walking
        // the bucket once more each, and the changes made since it began, which its walk may
        // or may not have seen.
        std::shared_future<IndexView> building;
        std::uint64_t building_generation = 0;
        std::shared_ptr<const IndexChanges> build_changes;
        bool folding = false;  // a writer is merging `changes` into a new index
    };

    std::filesystem::path root_;
    // Held open from the start: a flush through it reports every failure to write since then.
    util::UniqueFd root_fd_;
    ObjectStorageOptions options_;
    std::mutex index_mutex_;
    std::unordered_map<std::string, IndexSlot> indexes_;
    std::unordered_map<std::string, std::shared_ptr<const EtagBase>> etag_bases_;  // last rebuild per bucket
    // Buckets whose ETag index is being written, each with the result to write next (if any).
    std::unordered_map<std::string, std::shared_ptr<const EtagBase>> etag_index_writes_;
    // Sidecars that reads found unchanged since they were last read.
    SidecarCache sidecars_;
    // Everything that swaps an object's file or sidecar holds its key's stripe while it does.
    KeyStripes key_stripes_{root_ / ".harlix.sys" / "locks"};
    // Changes of one bucket's .bucket.json inside this process, one at a time.
    std::array<std::mutex, 16> config_stripes_;
    // ETag reading that outlives the listing that started it; finished entries are dropped when
    // the next one starts, the rest are waited for on destruction.
    std::mutex background_mutex_;
    std::vector<std::future<void>> background_;
    // Durable small writes while little else waits to be written. Last: its thread runs sections
    // that use the members above.
    CommitQueue commits_;
};

}  // namespace harlix::storage
