// ObjectStorage: the per-bucket configuration document (.bucket.json), quotas and object tags.
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/internal.hpp"
#include "storage/key_lock.hpp"
#include "storage/names.hpp"
#include "storage/object_storage.hpp"
#include "util/encoding.hpp"

namespace harlix::storage {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// How a stored flag reads: false, 0, "", null, [] and {} are off, anything else is on.
bool truthy(const util::Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    // Only arrays and objects reach this line; they are on when they hold at least one element.
    return !value.empty();
}

// Bucket tags as stored and as answered: only objects, keys trimmed, empty keys dropped, values
// as given.
std::vector<Tag> clean_tags(const util::Json& list) {
    std::vector<Tag> tags;
    // A stored value that is not an array reads as no tags.
    if (!list.is_array()) return tags;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        auto key = entry.find("Key");
        auto value = entry.find("Value");
        // Keys are trimmed but values are not, and json_text renders non-strings, so {"Key":" env
        // ","Value":true} becomes the tag env = True.
        Tag tag{std::string(util::trim(key == entry.end() ? std::string() : json_text(*key))),
                value == entry.end() ? std::string() : json_text(*value)};
        // Blank keys are dropped, but duplicate keys are kept in their order.
        if (!tag.key.empty()) tags.push_back(std::move(tag));
    }
    return tags;
}

util::Json tags_to_json(const std::vector<Tag>& tags) {
    util::Json list = util::Json::array();
    for (const auto& tag : tags) list.push_back(util::Json{{"Key", tag.key}, {"Value", tag.value}});
    return list;
}

// A stored limit. Only a hand-edited document holds anything but a non-negative integer: a
// negative number reads as 0 (nothing fits), a fraction is cut off, anything else is no limit.
std::optional<std::uint64_t> limit_from(const util::Json& quota, const char* member) {
    auto it = quota.find(member);
    if (it == quota.end()) return std::nullopt;
    // is_number_integer is also true for unsigned values, so the unsigned test has to come first.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) return 0;
    if (it->is_number_float()) {
        double v = it->get<double>();
        // 2.9 becomes 2, while -1.5, NaN and infinity all become 0.
        return v > 0 && std::isfinite(v) ? static_cast<std::uint64_t>(v) : 0;
    }
    return std::nullopt;
}

BucketQuota quota_from(const util::Json& doc) {
    BucketQuota quota;
    auto it = doc.find("quota");
    // An absent or non-object quota leaves both limits empty, which means no limit.
    if (it == doc.end() || !it->is_object()) return quota;
    quota.max_bytes = limit_from(*it, "max_bytes");
    quota.max_objects = limit_from(*it, "max_objects");
    return quota;
}

}  // namespace

// ---- the document

util::Json ObjectStorage::read_bucket_config(const std::string& bucket) {
    return util::read_storage_json(bucket_config_path(bucket));
}

void ObjectStorage::update_bucket_config(const std::string& bucket, const std::function<void(util::Json&)>& change) {
    // Each setter rewrites the whole document, so two of them at once would lose one change:
    // they take turns per bucket. The write replaces the file by rename, so readers (which take
    // no turn) see the old document or the new one, never half of one.
    std::lock_guard turn(config_stripes_[std::hash<std::string>{}(bucket) % config_stripes_.size()]);
    // The read happens inside the turn, so each change sees the previous setter's result.
    util::Json doc = read_bucket_config(bucket);
    change(doc);
    fs::create_directories(system_bucket_path(bucket));
    write_document(bucket_config_path(bucket), util::to_storage_json(doc),
                            {.mode = 0644, .durable = options_.durable});
}

bool ObjectStorage::versioning_enabled(const std::string& bucket) {
    util::Json doc = read_bucket_config(bucket);
    auto it = doc.find("versioning_enabled");
    // A missing flag is off. Any truthy value is on, so a hand-written "no" reads as enabled and 0
    // reads as disabled.
    return it != doc.end() && truthy(*it);
}

// ---- versioning

bool ObjectStorage::is_versioning_enabled(std::string_view bucket) {
    // The public entry points normalize the name and check the bucket first. Internal callers such
    // as check_write_quota take a name that is already normalized and skip both steps.
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    return versioning_enabled(name);
}

void ObjectStorage::set_bucket_versioning(std::string_view bucket, bool enabled) {
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    update_bucket_config(name, [&](util::Json& doc) { doc["versioning_enabled"] = enabled; });
}

// ---- bucket tags, CORS, encryption, lifecycle

std::vector<Tag> ObjectStorage::get_bucket_tags(std::string_view bucket) {
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    util::Json doc = read_bucket_config(name);
    auto it = doc.find("tags");
    // Reads clean the tags again, so a hand-edited document still answers only tags with
    // non-blank, trimmed keys.
    return it == doc.end() ? std::vector<Tag>{} : clean_tags(*it);
}

void ObjectStorage::set_bucket_tags(std::string_view bucket, const std::optional<std::vector<Tag>>& tags) {
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    std::vector<Tag> cleaned;
    // The round trip through JSON applies the same cleaning as reads. None, an empty list or a
    // list of only blank keys all leave `cleaned` empty, and the member is then removed.
    if (tags) cleaned = clean_tags(tags_to_json(*tags));
    update_bucket_config(name, [&](util::Json& doc) {
        if (cleaned.empty()) doc.erase("tags");
        else doc["tags"] = tags_to_json(cleaned);
    });
}

util::Json ObjectStorage::get_bucket_cors(std::string_view bucket) {
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    util::Json doc = read_bucket_config(name);
    auto it = doc.find("cors");
    // A stored value that is not an array reads as an empty list.
    return it != doc.end() && it->is_array() ? *it : util::Json::array();
}

void ObjectStorage::set_bucket_cors(std::string_view bucket, const std::optional<util::Json>& rules) {
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    update_bucket_config(name, [&](util::Json& doc) {
        // Rules are not checked for shape: a truthy string is stored as given, yet it reads back
        // as an empty list. An empty list, null or false removes the member.
        if (!rules || !truthy(*rules)) doc.erase("cors");
        else doc["cors"] = *rules;
    });
}

util::Json ObjectStorage::get_bucket_encryption(std::string_view bucket) {
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    util::Json doc = read_bucket_config(name);
    auto it = doc.find("encryption");
    // A stored value that is not an object reads as {}, so a truthy non-object that the setter
    // accepted reads back empty.
    return it != doc.end() && it->is_object() ? *it : util::Json::object();
}

void ObjectStorage::set_bucket_encryption(std::string_view bucket, const std::optional<util::Json>& config) {
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    update_bucket_config(name, [&](util::Json& doc) {
        if (!config || !truthy(*config)) doc.erase("encryption");
        else doc["encryption"] = *config;
    });
}

std::optional<util::Json> ObjectStorage::get_bucket_lifecycle(std::string_view bucket) {
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    util::Json doc = read_bucket_config(name);
    auto it = doc.find("lifecycle");
    // A stored non-array, which the setter accepts, reads back as none, the same as an absent
    // member.
    if (it == doc.end() || !it->is_array()) return std::nullopt;
    return *it;
}

void ObjectStorage::set_bucket_lifecycle(std::string_view bucket, const std::optional<util::Json>& rules) {
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    update_bucket_config(name, [&](util::Json& doc) {
        // Unlike CORS rules, an empty list is kept: it reads back as an empty list, not as none.
        if (!rules || rules->is_null()) doc.erase("lifecycle");
        else doc["lifecycle"] = *rules;
    });
}

// ---- quotas

BucketQuota ObjectStorage::get_bucket_quota(std::string_view bucket) {
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    return quota_from(read_bucket_config(name));
}

void ObjectStorage::set_bucket_quota(std::string_view bucket, std::optional<std::int64_t> max_bytes,
                                     std::optional<std::int64_t> max_objects) {
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    // With both limits absent, the quota is removed before any sign check, so this case never
    // throws.
    if (!max_bytes && !max_objects) {
        update_bucket_config(name, [](util::Json& doc) { doc.erase("quota"); });
        return;
    }
    // Both checks run before the turn is taken, so a refused call leaves the document unchanged.
    if (max_bytes && *max_bytes < 0) throw StorageError("max_bytes must be non-negative");
    if (max_objects && *max_objects < 0) throw StorageError("max_objects must be non-negative");
    util::Json quota = util::Json::object();
    if (max_bytes) quota["max_bytes"] = *max_bytes;
    if (max_objects) quota["max_objects"] = *max_objects;
    update_bucket_config(name, [&](util::Json& doc) { doc["quota"] = quota; });
}

QuotaCheck ObjectStorage::check_quota(std::string_view bucket, std::uint64_t additional_bytes,
                                      std::uint64_t additional_objects) {
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    // check_write_quota expects a normalized name; this wrapper supplies one and checks the
    // bucket.
    return check_write_quota(name, additional_bytes, additional_objects);
}

QuotaCheck ObjectStorage::check_write_quota(const std::string& bucket, std::uint64_t additional_bytes,
                                            std::uint64_t additional_objects) {
    BucketQuota quota = quota_from(read_bucket_config(bucket));
    if (!quota.max_bytes && !quota.max_objects) return QuotaCheck{};  // no limit: no statistics read

    // Archived versions count against both limits.
    BucketStats stats = bucket_stats(bucket);
    BucketUsage usage{stats.total_bytes, stats.total_objects, stats.version_count, stats.version_bytes};
    QuotaCheck check{.allowed = true, .quota = quota, .usage = usage, .message = std::nullopt};
    // Worked example: usage 900, adding 200 and max_bytes 1000 gives a projected 1100, which is
    // over 1000 and refused. A projected total exactly at the limit is allowed.
    std::uint64_t projected_bytes = usage.bytes + additional_bytes;
    if (quota.max_bytes && projected_bytes > *quota.max_bytes) {
        check.allowed = false;
        check.message = "Quota exceeded: adding " + std::to_string(additional_bytes) + " bytes would result in " +
                        std::to_string(projected_bytes) + " bytes, exceeding limit of " +
                        std::to_string(*quota.max_bytes) + " bytes";
        // The byte limit is checked first and returns at once, so when both limits are exceeded
        // only the byte message is reported.
        return check;
    }
    std::uint64_t projected_objects = usage.objects + additional_objects;
    if (quota.max_objects && projected_objects > *quota.max_objects) {
        check.allowed = false;
        check.message = "Quota exceeded: adding " + std::to_string(additional_objects) + " objects would result in " +
                        std::to_string(projected_objects) + " objects, exceeding limit of " +
                        std::to_string(*quota.max_objects) + " objects";
    }
    // Here `allowed` stays true, with the quota and usage filled in for the caller.
    return check;
}

// ---- object tags

namespace {

// The sidecar that reads use: the one in meta, else the legacy one. `doc` is its content ({}
// when it cannot be read or parsed); false when neither exists.
bool read_sidecar_doc(const ObjectStorage& storage, const std::string& bucket, const std::vector<std::string>& segments,
                      util::Json& doc) {
    std::vector<std::string> names = segments;
    // The sidecar is named after the last segment plus SIDECAR_SUFFIX, under meta_path.
    names.back() += SIDECAR_SUFFIX;
    bool exists = false;
    std::optional<std::string> text = read_file_beneath(storage.meta_path(bucket).string(), names, exists);
    // Only the legacy location under the bucket's .meta folder is tried next. Anything that opens
    // at the meta path, even a folder, counts as existing and blocks this fallback, though its
    // content then reads as {}.
    if (!exists) {
        names.insert(names.begin(), ".meta");
        text = read_file_beneath(storage.bucket_path(bucket).string(), names, exists);
    }
    doc = util::Json::object();
    if (text) {
        // Parsing without exceptions yields a discarded value on bad JSON. That, like valid JSON
        // that is not an object, leaves `doc` as {}.
        util::Json parsed = util::Json::parse(*text, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) doc = std::move(parsed);
    }
    return exists;
}

void require_object(const ObjectStorage& storage, const std::string& bucket, const std::vector<std::string>& segments) {
    // open_regular_beneath refuses links, folders and special files, so a key that names a folder
    // counts as a missing object.
    if (!open_regular_beneath(storage.bucket_path(bucket).string(), segments))
        throw StorageError("Object does not exist");
}

}  // namespace

std::vector<Tag> ObjectStorage::get_object_tags(std::string_view bucket, std::string_view key) {
    std::string name = normalize_bucket_name(bucket);
    std::vector<std::string> segments = parse_object_key(key);
    require_bucket(name);
    require_object(*this, name, segments);
    util::Json doc;
    read_sidecar_doc(*this, name, segments, doc);
    std::vector<Tag> tags;
    auto it = doc.find("tags");
    if (it == doc.end() || !it->is_array()) return tags;
    for (const auto& entry : *it) {
        if (!entry.is_object()) continue;
        auto k = entry.find("Key");
        auto v = entry.find("Value");
        // Unlike bucket tags, object tags are neither trimmed nor filtered, so an entry with no
        // Key comes back as an empty key.
        tags.push_back(Tag{k == entry.end() ? std::string() : json_text(*k), v == entry.end() ? std::string() : json_text(*v)});
    }
    return tags;
}

void ObjectStorage::set_object_tags(std::string_view bucket, std::string_view key,
                                    const std::optional<std::vector<Tag>>& tags) {
    std::string name = normalize_bucket_name(bucket);
    std::vector<std::string> segments = parse_object_key(key);
    require_bucket(name);
    require_object(*this, name, segments);
    // The stripe is keyed by the canonical joined key, so every spelling that parses to the same
    // segments shares it.
    std::string canonical = join_key(segments);

    // Under the key's stripe, so that a write of the object cannot slip its new sidecar in between
    // our read and our write (its metadata would be lost, or ours would describe old content).
    KeyStripes::Hold stripe = key_stripes_.lock(name, canonical);
    util::Json doc;
    read_sidecar_doc(*this, name, segments, doc);
    // Tags are stored exactly as given, without cleaning, and an empty list is treated like none.
    if (tags && !tags->empty()) doc["tags"] = tags_to_json(*tags);
    else doc.erase("tags");

    auto metadata = doc.find("metadata");
    auto stored_tags = doc.find("tags");
    // The sidecar survives only while it holds truthy metadata or tags. Removing the last tag of
    // an object that has no metadata deletes the file, along with any other members it held.
    bool keep = (metadata != doc.end() && truthy(*metadata)) || (stored_tags != doc.end() && truthy(*stored_tags));
    if (keep) {
        write_sidecar(sidecar_path(name, segments), util::to_storage_json(doc));
    } else {
        std::vector<std::string> names = segments;
        names.back() += SIDECAR_SUFFIX;
        // Passing 0 as keep lets every parent folder under meta_path that becomes empty be removed
        // too. A failure stops the removal quietly.
        remove_file_and_empty_parents(meta_path(name).string(), names, 0);
    }
}

void ObjectStorage::delete_object_tags(std::string_view bucket, std::string_view key) {
    // Deleting is setting none: the tags member is dropped, and so is the sidecar when nothing
    // else in it is truthy.
    set_object_tags(bucket, key, std::nullopt);
}

}  // namespace harlix::storage
