#pragma once
// Plain records exchanged with the storage engine.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace harlix::storage {

using SystemTime = std::chrono::system_clock::time_point;

// Object metadata: text to text, kept in insertion order because that is the order in which the
// entries reach the sidecar file. Holds the reserved entries "__etag__" and "__size__" as well as
// the caller's x-amz-meta- entries (and, for encrypted objects, the encryption entries).
class Metadata {
public:
    using Entry = std::pair<std::string, std::string>;

    Metadata() = default;
    Metadata(std::initializer_list<Entry> entries) {
        for (const auto& [name, value] : entries) set(name, value);
    }

    // Sets an entry; an existing entry of that name keeps its place and takes the new value.
    void set(std::string_view name, std::string value) {
        for (auto& entry : entries_)
            if (entry.first == name) {
                entry.second = std::move(value);
                return;
            }
        entries_.emplace_back(std::string(name), std::move(value));
    }
    const std::string* find(std::string_view name) const {
        for (const auto& entry : entries_)
            if (entry.first == name) return &entry.second;
        return nullptr;
    }
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    bool erase(std::string_view name) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == name) {
                entries_.erase(it);
                return true;
            }
        return false;
    }

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool operator==(const Metadata&) const = default;

private:
    std::vector<Entry> entries_;
};

struct BucketMeta {
    std::string name;        // the bucket's directory name
    SystemTime created_at;   // status-change time of the bucket directory
};

struct ObjectMeta {
    std::string key;         // canonical key, segments joined with "/"
    std::uint64_t size = 0;
    SystemTime last_modified;
    std::string etag;        // lowercase hex MD5 without quotes (listings may give "SIZE-MTIME")
    std::optional<Metadata> metadata;
};

struct ListObjectsResult {
    std::vector<ObjectMeta> objects;  // without metadata
    bool is_truncated = false;
    std::optional<std::string> next_continuation_token;
    std::uint64_t total_count = 0;    // keys matching the prefix in all
};

// A bucket's limits; an absent member means no limit.
struct BucketQuota {
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint64_t> max_objects;
};

// What a bucket holds, as a quota check sees it (archived versions included in bytes/objects).
struct BucketUsage {
    std::uint64_t bytes = 0;
    std::uint64_t objects = 0;
    std::uint64_t version_count = 0;
    std::uint64_t version_bytes = 0;
};

// The answer of a quota check: whether a write of some more bytes and objects fits the limits.
struct QuotaCheck {
    bool allowed = true;
    std::optional<BucketQuota> quota;    // absent when the bucket has no limit
    std::optional<BucketUsage> usage;
    std::optional<std::string> message;  // why the write does not fit
};

// Bucket statistics, also the content of the bucket's stats.json cache.
struct BucketStats {
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
    std::uint64_t version_count = 0;
    std::uint64_t version_bytes = 0;
    std::uint64_t total_objects = 0;
    std::uint64_t total_bytes = 0;
    bool operator==(const BucketStats&) const = default;
};

// One tag of a bucket or an object.
struct Tag {
    std::string key;
    std::string value;
    bool operator==(const Tag&) const = default;
};

// An archived version of an object, as its version record describes it.
struct ObjectVersion {
    std::string version_id;   // the record's id, else the record file's name without ".json"
    std::string key;
    std::uint64_t size = 0;
    std::string archived_at;  // ISO 8601 "Z" text; empty when the record has none
    std::string etag;
    Metadata metadata;        // the object's metadata when it was archived, reserved entries included
    std::string reason;       // "overwrite", "delete" or "restore-overwrite"
    // The stored record with all its members ("version_id" filled in when it was missing), for
    // front ends that pass records on whole.
    util::Json record;
};

// A key that has archived versions but no current object.
struct OrphanedObject {
    struct Latest {
        std::string version_id;
        std::string archived_at;
        std::uint64_t size = 0;
        std::string reason;
    };
    std::string key;
    std::uint64_t versions = 0;    // how many records, in the current and the legacy location together
    std::uint64_t total_size = 0;  // sum of the records' sizes
    Latest latest;                 // the newest version
};

// One entry of the part list that completes a multipart upload. The front end takes the number
// from its own document (absent when it has none) and the ETag as given, quotes and all.
struct CompletedPart {
    std::optional<std::int64_t> part_number;
    std::string etag;  // empty: any recorded part matches
};

// A received part of a multipart upload.
struct MultipartPart {
    std::int64_t part_number = 0;
    std::uint64_t size = 0;      // the part file's size
    std::string etag;            // lowercase hex MD5, no quotes
    SystemTime last_modified;    // the part file's modification time
};

}  // namespace harlix::storage
