// ObjectStorage: archived versions of objects, their listing and restore, and the survey of keys
// that have versions but no current object.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

#include "storage/internal.hpp"
#include "storage/key_lock.hpp"
#include "storage/names.hpp"
#include "storage/object_storage.hpp"
#include "storage/temp_file.hpp"
#include "util/encoding.hpp"
#include "util/stream.hpp"

namespace harlix::storage {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// A version record: a JSON object, or nothing when unreadable or malformed.
std::optional<util::Json> parse_record(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    util::Json doc = util::Json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

std::string string_member(const util::Json& doc, const char* member) {
    auto it = doc.find(member);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A record's "size" as a whole number (a hand-edited record may hold a fraction or a numeric
// text); anything else, or a negative number, counts as 0.
std::uint64_t size_member(const util::Json& doc) {
    auto it = doc.find("size");
    if (it == doc.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_float()) {
        double v = it->get<double>();
        return v > 0 && std::isfinite(v) ? static_cast<std::uint64_t>(v) : 0;
    }
    if (it->is_string()) {
        try {
            long long v = std::stoll(std::string(util::trim(it->get_ref<const std::string&>())));
            return v > 0 ? static_cast<std::uint64_t>(v) : 0;
        } catch (const std::exception&) {
        }
    }
    return 0;
}

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

void ObjectStorage::archive_current_object(const std::string& bucket, const std::vector<std::string>& segments,
                                           std::string_view reason) {
    // The open file stays the content we copy even if a write renames a new object over the key
    // meanwhile: the archive is always one whole earlier content.
    util::UniqueFd source = open_regular_beneath(bucket_path(bucket).string(), segments);
    if (!source) return;
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");

    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const std::string version_id = version_id_at(now);

    // The copy is made in the temporary directory and renamed into the archive, so that no
    // half-copied VID.bin is ever seen (statistics count every .bin).
    TempFile tmp = TempFile::create(tmp_path());
    HashingWriter writer(tmp.fd(), options_.durable);
    writer.copy_from(source.get());
    const std::uint64_t size = writer.size();
    copy_file_attributes(tmp.fd(), st);
    const std::string etag = writer.finish();

    fs::create_directories(versions_path(bucket));
    const std::string bin_name = version_id + ".bin";
    Descent dir;
    std::optional<PruningPause> pause;
    for (int attempt = 0;; ++attempt) {
        dir = descend(versions_path(bucket).string(), segments, segments.size(), true);
        if (dir.status != Descent::Status::ok) throw_path_conflict(dir.status);
        const int err = tmp.move_to(dir.dir(), bin_name.c_str());
        if (err == 0) break;
        // A purge of the key may remove its emptied version directory under us: make it again.
        if (err != ENOENT || attempt >= 8) throw std::system_error(err, std::generic_category(), "rename");
        if (!pause) pause.emplace();
    }

    util::Json record = util::Json::object();
    record["version_id"] = version_id;
    record["key"] = join_key(segments);
    record["size"] = size;
    record["archived_at"] = iso_z(now);
    record["etag"] = etag;
    record["metadata"] = metadata_to_json(get_object_metadata(bucket, join_key(segments)));
    record["reason"] = std::string(reason);
    fs::path record_path = versions_path(bucket);
    for (const auto& segment : segments) record_path /= segment;
    write_document(record_path / (version_id + ".json"), util::to_storage_json(record),
                            {.mode = 0644, .durable = options_.durable});
    if (options_.durable)
        for (std::size_t i : dir.created) ::fsync(dir.chain[i].get());

    // The new copy counts against the bucket's quota: a check that follows must see it.
    invalidate_stats_cache(bucket);
}

std::vector<ObjectVersion> ObjectStorage::list_object_versions(std::string_view bucket, std::string_view key) {
    std::string name = normalize_bucket_name(bucket);
    std::vector<std::string> segments = parse_object_key(key);
    require_bucket(name);

    // The current location, else the legacy one; never both.
    Descent dir = descend(versions_path(name).string(), segments, segments.size(), false);
    if (dir.status != Descent::Status::ok) {
        std::vector<std::string> legacy = segments;
        legacy.insert(legacy.begin(), ".versions");
        dir = descend(bucket_path(name).string(), legacy, legacy.size(), false);
        if (dir.status != Descent::Status::ok) return {};
    }

    std::vector<ObjectVersion> versions;
    for (const auto& file : regular_files_in(dir.dir())) {
        if (!std::string_view(file).ends_with(".json")) continue;
        std::optional<util::Json> record = parse_record(read_small_at(dir.dir(), file));
        if (!record) continue;
        if (!record->contains("version_id")) (*record)["version_id"] = file.substr(0, file.size() - 5);
        ObjectVersion version;
        version.version_id = json_text((*record)["version_id"]);
        version.key = string_member(*record, "key");
        version.size = size_member(*record);
        version.archived_at = string_member(*record, "archived_at");
        version.etag = string_member(*record, "etag");
        version.metadata = metadata_from_json(*record);
        version.reason = string_member(*record, "reason");
        version.record = std::move(*record);
        versions.push_back(std::move(version));
    }
    // Newest first by the archiving time as text; records without one come last.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const ObjectVersion& a, const ObjectVersion& b) { return a.archived_at > b.archived_at; });
    return versions;
}

ObjectMeta ObjectStorage::restore_object_version(std::string_view bucket, std::string_view key,
                                                 std::string_view version_id) {
    std::string name = normalize_bucket_name(bucket);
    std::vector<std::string> segments = parse_object_key(key);
    std::string canonical = join_key(segments);
    require_bucket(name);
    if (!is_plain_name(version_id)) throw StorageError("Version not found");

    // Both files of the version, in the current location only.
    Descent dir = descend(versions_path(name).string(), segments, segments.size(), false);
    if (dir.status != Descent::Status::ok) throw StorageError("Version not found");
    const std::string vid(version_id);
    struct stat record_stat {};
    if (!stat_entry(dir.dir(), vid + ".json", record_stat)) throw StorageError("Version not found");
    util::UniqueFd bin(::openat(dir.dir(), (vid + ".bin").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat bin_stat {};
    if (!bin || ::fstat(bin.get(), &bin_stat) != 0 || !S_ISREG(bin_stat.st_mode)) throw StorageError("Version not found");
    ::fcntl(bin.get(), F_SETFL, ::fcntl(bin.get(), F_GETFL) & ~O_NONBLOCK);

    // An unreadable record still restores the content, without metadata.
    Metadata restored;
    if (std::optional<util::Json> record = parse_record(read_small_at(dir.dir(), vid + ".json")))
        merge_normalized(restored, metadata_from_json(*record));

    if (versioning_enabled(name)) archive_current_object(name, segments, "restore-overwrite");

    // The copy is made beside, then renamed over the object: a copy that fails leaves the current
    // object as it was.
    TempFile tmp = TempFile::create(tmp_path());
    HashingWriter writer(tmp.fd(), options_.durable);
    writer.copy_from(bin.get());
    const std::uint64_t size = writer.size();
    copy_file_attributes(tmp.fd(), bin_stat);
    const std::string etag = writer.finish(HashingWriter::Flush::by_install);

    ParentDirs parent(bucket_path(name).string(), segments);

    std::optional<std::string> sidecar;
    if (!restored.empty()) sidecar = util::to_storage_json(util::Json{{"metadata", metadata_to_json(restored)}});
    const std::optional<struct stat> placed = install_object(name, segments, parent, tmp, sidecar);

    ObjectMeta meta;
    meta.key = canonical;
    meta.size = size;
    meta.last_modified = to_system_time(placed ? placed->st_mtim : bin_stat.st_mtim);
    meta.etag = etag;
    if (!restored.empty()) meta.metadata = std::move(restored);
    return meta;
}

std::vector<OrphanedObject> ObjectStorage::list_orphaned_objects(std::string_view bucket) {
    std::string name = normalize_bucket_name(bucket);
    require_bucket(name);
    const std::string bucket_dir = bucket_path(name).string();

    struct Entry {
        OrphanedObject orphan;
        struct timespec latest_mtime {};
    };
    std::map<std::string, Entry> entries;             // sorted by key
    std::unordered_map<std::string, bool> standing;   // key -> something stands at its path

    auto stands = [&](const std::string& key) {
        auto [it, fresh] = standing.try_emplace(key, false);
        if (!fresh) return it->second;
        std::vector<std::string> segments;
        for (std::size_t start = 0;;) {
            std::size_t slash = key.find('/', start);
            segments.push_back(key.substr(start, slash == std::string::npos ? slash : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        try {
            Descent d = descend(bucket_dir, segments, segments.size() - 1, false);
            struct stat st {};
            it->second = d.status == Descent::Status::ok && stat_entry(d.dir(), segments.back(), st);
        } catch (const std::system_error&) {
            it->second = true;  // cannot tell: do not call it orphaned
        }
        return it->second;
    };

    auto survey = [&](int root_fd) {
        walk_files(root_fd, [&](std::string_view path, const struct stat& st) {
            if (!path.ends_with(".json")) return true;
            std::size_t slash = path.rfind('/');
            if (slash == std::string_view::npos) return true;  // directly in the root: no key
            std::string key(path.substr(0, slash));
            if (stands(key)) return true;

            std::string file(path.substr(slash + 1));
            util::Json record = parse_record(read_small_at(root_fd, std::string(path))).value_or(util::Json::object());
            OrphanedObject::Latest version;
            auto id = record.find("version_id");
            version.version_id = id != record.end() ? json_text(*id) : file.substr(0, file.size() - 5);
            version.archived_at = string_member(record, "archived_at");
            version.size = size_member(record);
            auto reason = record.find("reason");
            version.reason = reason != record.end() ? json_text(*reason) : "update";

            auto [it, fresh] = entries.try_emplace(key);
            Entry& entry = it->second;
            entry.orphan.key = key;
            ++entry.orphan.versions;
            entry.orphan.total_size += version.size;
            bool newer = fresh || version.archived_at > entry.orphan.latest.archived_at ||
                         (version.archived_at == entry.orphan.latest.archived_at && later(st.st_mtim, entry.latest_mtime));
            if (newer) {
                entry.orphan.latest = std::move(version);
                entry.latest_mtime = st.st_mtim;
            }
            return true;
        });
    };
    if (util::UniqueFd versions = open_dir_path(versions_path(name).string())) survey(versions.get());
    if (util::UniqueFd bucket_fd = open_dir_path(bucket_dir))
        if (util::UniqueFd legacy = open_subdir(bucket_fd.get(), ".versions")) survey(legacy.get());

    std::vector<OrphanedObject> result;
    result.reserve(entries.size());
    for (auto& [key, entry] : entries) result.push_back(std::move(entry.orphan));
    return result;
}

}  // namespace harlix::storage
