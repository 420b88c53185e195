#pragma once
// The storage engine as the handlers see it. ObjectStorage implements it on disk; the encrypting
// wrapper implements it around another ObjectStore. Handlers hold an ObjectStore& and never the
// concrete class.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "storage/errors.hpp"
#include "storage/records.hpp"
#include "util/fs.hpp"
#include "util/stream.hpp"

namespace harlix::storage {

struct PutObjectOptions {
    std::optional<Metadata> metadata;  // the caller's entries, absent for none
    bool enforce_quota = true;
};

struct ListObjectsOptions {
    int max_keys = 1000;                              // a negative value counts as 0
    std::optional<std::string> continuation_token;    // resume after this text (need not be a key)
    std::optional<std::string> prefix;
};

// An object opened for a read: its file, what fstat said of that file, and its metadata map as
// get_object_metadata gives it.
struct OpenedObject {
    util::UniqueFd file;
    struct stat status {};
    Metadata metadata;
};

class ObjectStore {
public:
    virtual ~ObjectStore() = default;

    // The storage root.
    virtual const std::filesystem::path& root() const = 0;

    // ---- buckets
    virtual std::vector<BucketMeta> list_buckets() = 0;
    virtual bool bucket_exists(std::string_view bucket) = 0;
    virtual void create_bucket(std::string_view bucket) = 0;
    virtual void delete_bucket(std::string_view bucket) = 0;

    // ---- objects
    // Streams `data` into the object; the whole body never sits in memory.
    virtual ObjectMeta put_object(std::string_view bucket, std::string_view key, util::InputStream& data,
                                  PutObjectOptions options = {}) = 0;
    // Path of the object's file, for a front end that serves it. "Object not found" when no
    // regular file is there. Prefer open_object, which cannot be raced.
    virtual std::filesystem::path get_object_path(std::string_view bucket, std::string_view key) = 0;
    // The object's file opened for reading (the same checks and failure as get_object_path).
    // Wrap it in util::FileInputStream to stream it.
    virtual util::UniqueFd open_object(std::string_view bucket, std::string_view key) = 0;
    // open_object and get_object_metadata in one, for the reads that serve an object.
    virtual OpenedObject open_object_for_read(std::string_view bucket, std::string_view key) = 0;
    // The sidecar's "metadata" map (reserved entries included), or an empty map.
    virtual Metadata get_object_metadata(std::string_view bucket, std::string_view key) = 0;
    virtual void delete_object(std::string_view bucket, std::string_view key) = 0;
    // Removes the object together with its archived versions.
    virtual void purge_object(std::string_view bucket, std::string_view key) = 0;
    // Lowercase hex MD5 of a stored file, read in 8192-byte blocks (the ETag of a read).
    virtual std::string compute_etag(const std::filesystem::path& path) = 0;

    // ---- listing and statistics
    virtual ListObjectsResult list_objects(std::string_view bucket, const ListObjectsOptions& options = {}) = 0;
    // The first 100000 objects in key order.
    virtual std::vector<ObjectMeta> list_objects_all(std::string_view bucket) = 0;
    virtual BucketStats bucket_stats(std::string_view bucket, int cache_ttl = 60) = 0;

    // ---- archived versions (kept while the bucket's versioning is on)
    // The key's version records, newest first. "Bucket does not exist".
    virtual std::vector<ObjectVersion> list_object_versions(std::string_view bucket, std::string_view key) = 0;
    // Puts an archived version back in place of the object (archiving the current one first when
    // versioning is on). "Bucket does not exist", "Version not found".
    virtual ObjectMeta restore_object_version(std::string_view bucket, std::string_view key,
                                              std::string_view version_id) = 0;
    // Keys with archived versions but no current object, sorted by key. "Bucket does not exist".
    virtual std::vector<OrphanedObject> list_orphaned_objects(std::string_view bucket) = 0;

    // ---- bucket configuration; every operation fails with "Bucket does not exist"
    virtual bool is_versioning_enabled(std::string_view bucket) = 0;
    virtual void set_bucket_versioning(std::string_view bucket, bool enabled) = 0;
    // Tags with a key that is empty after trimming are dropped; absent or empty removes them all.
    virtual std::vector<Tag> get_bucket_tags(std::string_view bucket) = 0;
    virtual void set_bucket_tags(std::string_view bucket, const std::optional<std::vector<Tag>>& tags) = 0;
    // CORS rules: a JSON array of rule objects, stored unchanged; absent or empty removes them.
    // The getter answers an empty array when none are stored.
    virtual util::Json get_bucket_cors(std::string_view bucket) = 0;
    virtual void set_bucket_cors(std::string_view bucket, const std::optional<util::Json>& rules) = 0;
    // Default encryption: the JSON object {"Rules": [...]}, stored unchanged; absent or empty
    // removes it. The getter answers an empty object when none is stored.
    virtual util::Json get_bucket_encryption(std::string_view bucket) = 0;
    virtual void set_bucket_encryption(std::string_view bucket, const std::optional<util::Json>& config) = 0;
    // Lifecycle rules: a JSON array stored unchanged, the empty array included; absent removes.
    // The getter answers nothing when no array is stored.
    virtual std::optional<util::Json> get_bucket_lifecycle(std::string_view bucket) = 0;
    virtual void set_bucket_lifecycle(std::string_view bucket, const std::optional<util::Json>& rules) = 0;
    virtual BucketQuota get_bucket_quota(std::string_view bucket) = 0;
    // Both absent removes the quota. "max_bytes must be non-negative", "max_objects must be
    // non-negative".
    virtual void set_bucket_quota(std::string_view bucket, std::optional<std::int64_t> max_bytes,
                                  std::optional<std::int64_t> max_objects) = 0;
    // Whether a write that adds these bytes and objects fits the bucket's quota (archived
    // versions count). Reaching a limit exactly fits.
    virtual QuotaCheck check_quota(std::string_view bucket, std::uint64_t additional_bytes = 0,
                                   std::uint64_t additional_objects = 0) = 0;

    // ---- object tags, kept in the object's sidecar; "Bucket does not exist", "Object does not exist"
    virtual std::vector<Tag> get_object_tags(std::string_view bucket, std::string_view key) = 0;
    // Absent or empty removes the tags.
    virtual void set_object_tags(std::string_view bucket, std::string_view key,
                                 const std::optional<std::vector<Tag>>& tags) = 0;
    virtual void delete_object_tags(std::string_view bucket, std::string_view key) = 0;

    // ---- multipart uploads
    // A new upload of `key`; returns its id (32 lowercase hex). "Bucket does not exist".
    virtual std::string initiate_multipart_upload(std::string_view bucket, std::string_view key,
                                                  std::optional<Metadata> metadata = std::nullopt) = 0;
    // Stores one part (replacing an earlier one of the same number); returns its ETag (lowercase
    // hex MD5, no quotes). "part_number must be >= 1", "Multipart upload not found",
    // "Multipart manifest unreadable".
    virtual std::string upload_multipart_part(std::string_view bucket, std::string_view upload_id,
                                              std::int64_t part_number, util::InputStream& data) = 0;
    // Assembles the listed parts, in part-number order, into the upload's object. Its ETag is the
    // plain MD5 of the whole object. Failures leave the upload open. QuotaExceededError.
    virtual ObjectMeta complete_multipart_upload(std::string_view bucket, std::string_view upload_id,
                                                 const std::vector<CompletedPart>& parts,
                                                 bool enforce_quota = true) = 0;
    // Removes the upload and its parts; an unknown upload is no error.
    virtual void abort_multipart_upload(std::string_view bucket, std::string_view upload_id) = 0;
    // The received parts, by part number. "Multipart upload not found", "Multipart manifest unreadable".
    virtual std::vector<MultipartPart> list_multipart_parts(std::string_view bucket, std::string_view upload_id) = 0;
};

}  // namespace harlix::storage
