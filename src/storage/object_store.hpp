#pragma once
// The storage engine as the handlers see it. ObjectStorage implements it on disk; the encrypting
// wrapper implements it around another ObjectStore. Handlers hold an ObjectStore& and never the
// concrete class. Operations for versions, bucket configuration and multipart uploads join this
// interface as they are built.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
};

}  // namespace harlix::storage
