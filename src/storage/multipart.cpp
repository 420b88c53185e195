// ObjectStorage: multipart uploads. Each upload is a directory holding manifest.json, one file
// per part and the manifest's lock file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <unistd.h>

#include "storage/internal.hpp"
#include "storage/key_lock.hpp"
#include "storage/names.hpp"
#include "storage/object_storage.hpp"
#include "storage/part_hashes.hpp"
#include "storage/temp_file.hpp"
#include "util/encoding.hpp"
#include "util/file_md5.hpp"

namespace harlix::storage {
namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr const char* MANIFEST = "manifest.json";
constexpr const char* MANIFEST_LOCK = ".manifest.lock";

std::string part_file_name(std::int64_t part_number) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "part-%05lld.part", static_cast<long long>(part_number));
    return buffer;
}

bool is_directory_here(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The upload's directory: the current location, else the legacy one in the bucket directory.
std::optional<fs::path> find_upload_dir(const ObjectStorage& storage, const std::string& bucket,
                                        std::string_view upload_id) {
    if (!is_plain_name(upload_id)) return std::nullopt;
    fs::path current = storage.multipart_path(bucket) / std::string(upload_id);
    if (is_directory_here(current)) return current;
    fs::path legacy_root = storage.bucket_path(bucket) / ".multipart";
    fs::path legacy = legacy_root / std::string(upload_id);
    if (is_directory_here(legacy_root) && is_directory_here(legacy)) return legacy;
    return std::nullopt;
}

// The manifest of an upload found at `dir`.
util::Json load_manifest(const fs::path& dir) {
    const fs::path path = dir / MANIFEST;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) throw StorageError("Multipart upload not found");
    std::optional<std::string> text = util::read_file(path);
    if (!text) throw StorageError("Multipart manifest unreadable");
    util::Json doc = util::Json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) throw StorageError("Multipart manifest unreadable");
    return doc;
}

// Waits for the exclusive lock of the upload's manifest (flock on its lock file, which lives as
// long as the upload). Released when the returned descriptor closes.
util::UniqueFd lock_manifest(const fs::path& dir) {
    const fs::path path = dir / MANIFEST_LOCK;
    util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        if (errno == ENOENT) throw StorageError("Multipart upload not found");  // aborted meanwhile
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "lock " + path.string());
    return fd;
}

// A part number written as a manifest member name ("7"), or nothing for any other name.
std::optional<std::int64_t> part_number_of(const std::string& name) {
    if (name.empty() || name.size() > 18) return std::nullopt;
    for (char c : name)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(name);
}

// Smaller assemblies go through the page cache, where a read soon after finds them.
constexpr std::uint64_t DIRECT_ASSEMBLY_FROM = 64ull << 20;

// The MD5 of the files' contents one after another, read with pread (positions untouched), going
// on from `start`. Gives up, with "", once `stop` is set.
std::string md5_of_files(const std::vector<util::UniqueFd>& files, UploadHashes::Taken start,
                         const std::atomic<bool>& stop) {
    std::vector<int> rest;
    for (std::size_t i = start.files; i < files.size(); ++i) rest.push_back(files[i].get());
    if (!util::md5_update_from_files(start.state, rest, &stop, start.offset)) return {};
    return start.state.hex_digest();
}

// The upload's part files numbered 1, 2, 3 and on, opened, up to the first number missing or a
// file that cannot be opened. A part still to come below one already here would make whatever
// was hashed past it useless.
std::vector<util::UniqueFd> open_parts_in_order(const fs::path& dir) {
    std::vector<util::UniqueFd> files;
    const util::Json manifest = load_manifest(dir);
    auto parts = manifest.find("parts");
    if (parts == manifest.end() || !parts->is_object()) return files;
    for (std::int64_t number = 1;; ++number) {
        auto record = parts->find(std::to_string(number));
        if (record == parts->end() || !record->is_object()) break;
        auto filename = record->find("filename");
        if (filename == record->end() || !filename->is_string() || !is_plain_name(filename->get<std::string>())) break;
        util::UniqueFd fd(::open((dir / filename->get<std::string>()).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) break;
        files.push_back(std::move(fd));
    }
    return files;
}

std::string etag_member(const util::Json& record) {
    auto it = record.find("etag");
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The manifest's metadata as it goes into the object's sidecar.
Metadata manifest_metadata(const util::Json& manifest) {
    Metadata normalized;
    merge_normalized(normalized, metadata_from_json(manifest));
    return normalized;
}

}  // namespace

std::string ObjectStorage::initiate_multipart_upload(std::string_view bucket, std::string_view key,
                                                     std::optional<Metadata> metadata) {
    std::string name = normalize_bucket_name(bucket);
    std::vector<std::string> segments = parse_object_key(key);
    require_bucket(name);

    Metadata normalized;
    if (metadata) merge_normalized(normalized, *metadata);

    const std::string upload_id = util::uuid4_hex();
    fs::create_directories(multipart_path(name));
    const fs::path dir = multipart_path(name) / upload_id;
    if (::mkdir(dir.c_str(), 0777) != 0) throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());

    util::Json manifest = util::Json::object();
    manifest["upload_id"] = upload_id;
    manifest["object_key"] = join_key(segments);
    manifest["metadata"] = normalized.empty() ? util::Json(nullptr) : metadata_to_json(normalized);
    manifest["parts"] = util::Json::object();
    manifest["created_at"] = iso_z(std::chrono::system_clock::now());
    try {
        write_document(dir / MANIFEST, util::to_storage_json(manifest),
                                {.mode = 0644, .durable = options_.durable});
    } catch (...) {
        ::rmdir(dir.c_str());
        throw;
    }
    return upload_id;
}

std::string ObjectStorage::upload_multipart_part(std::string_view bucket, std::string_view upload_id,
                                                 std::int64_t part_number, util::InputStream& data) {
    std::string name = normalize_bucket_name(bucket);
    if (part_number < 1) throw StorageError("part_number must be >= 1");
    std::optional<fs::path> dir = find_upload_dir(*this, name, upload_id);
    if (!dir) throw StorageError("Multipart upload not found");

    // The part streams into a file of its own beside the parts while its digest is computed; a
    // body that fails half-way leaves an earlier part of the same number as it was.
    std::optional<TempFile> tmp;
    try {
        tmp.emplace(TempFile::create(*dir, false));
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) throw StorageError("Multipart upload not found");
        throw;
    }
    HashingWriter writer(tmp->fd(), options_.durable);
    writer.copy_from(data);
    const std::uint64_t size = writer.size();
    util::Md5 state;
    const std::string etag = writer.finish(HashingWriter::Flush::now, state);
    const std::string filename = part_file_name(part_number);

    // Read, change and write the manifest under its lock, so that parts arriving at once (from
    // any thread or process) never lose each other's records. The part file is put in place
    // under the same lock, so the file and the record of a number always come from one upload.
    util::UniqueFd lock = lock_manifest(*dir);
    std::optional<std::string> text = util::read_file(*dir / MANIFEST);
    util::Json manifest = text ? util::Json::parse(*text, nullptr, false) : util::Json(util::Json::value_t::discarded);
    if (manifest.is_discarded() || !manifest.is_object()) throw StorageError("Multipart manifest unreadable");
    if (int err = tmp->move_to(AT_FDCWD, (*dir / filename).c_str()))
        throw std::system_error(err, std::generic_category(), "rename " + filename);
    if (struct stat st {}; ::fstat(tmp->fd(), &st) == 0) PartHashes::shared().remember(util::FileStamp::of(st), std::move(state));
    auto parts = manifest.find("parts");
    if (parts == manifest.end() || !parts->is_object()) manifest["parts"] = util::Json::object();
    manifest["parts"][std::to_string(part_number)] =
        util::Json{{"etag", etag}, {"size", size}, {"filename", filename}};
    write_document(*dir / MANIFEST, util::to_storage_json(manifest),
                            {.mode = 0644, .durable = options_.durable});
    lock.reset();
    if (UploadHashes::shared().part_placed(dir->string()))
        in_background(Priority::normal, [dir = *dir] {
            UploadHashes::shared().extend(dir.string(), [&dir] { return open_parts_in_order(dir); });
        });
    return etag;
}

ObjectMeta ObjectStorage::complete_multipart_upload(std::string_view bucket, std::string_view upload_id,
                                                    const std::vector<CompletedPart>& parts, bool enforce_quota) {
    std::string name = normalize_bucket_name(bucket);
    if (parts.empty()) throw StorageError("parts list required");
    std::optional<fs::path> dir = find_upload_dir(*this, name, upload_id);
    if (!dir) throw StorageError("Multipart upload not found");
    const util::Json manifest = load_manifest(*dir);
    auto recorded = manifest.find("parts");
    if (recorded == manifest.end() || !recorded->is_object() || recorded->empty())
        throw StorageError("No uploaded parts found");

    struct Kept {
        std::int64_t number;
        std::string filename;
    };
    std::vector<Kept> kept;
    std::uint64_t total = 0;
    for (const auto& part : parts) {
        if (!part.part_number) throw StorageError("Each part must include part_number");
        const std::int64_t number = *part.part_number;
        if (number < 1) throw StorageError("part numbers must be >= 1");
        auto record = recorded->find(std::to_string(number));
        if (record == recorded->end() || !record->is_object())
            throw StorageError("Part " + std::to_string(number) + " missing from upload");
        const std::string recorded_etag = etag_member(*record);
        std::string supplied(util::trim(part.etag));
        if (!supplied.empty() && !recorded_etag.empty()) {
            std::size_t first = supplied.find_first_not_of('"');
            std::size_t last = supplied.find_last_not_of('"');
            supplied = first == std::string::npos ? std::string() : supplied.substr(first, last - first + 1);
            if (supplied != recorded_etag) throw StorageError("ETag mismatch for part " + std::to_string(number));
        }
        auto size = record->find("size");
        if (size != record->end() && size->is_number_unsigned()) total += size->get<std::uint64_t>();
        auto filename = record->find("filename");
        kept.push_back(Kept{number, filename != record->end() && filename->is_string() ? filename->get<std::string>()
                                                                                       : std::string()});
    }
    // Assembled by part number; a number listed twice goes in twice.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.number < b.number; });

    auto object_key = manifest.find("object_key");
    std::vector<std::string> segments =
        parse_object_key(object_key != manifest.end() && object_key->is_string() ? object_key->get<std::string>() : "");
    const std::string canonical = join_key(segments);
    const std::string bucket_dir = bucket_path(name).string();

    bool overwrite = false;
    std::uint64_t old_size = 0;
    if (util::UniqueFd existing = open_regular_beneath(bucket_dir, segments)) {
        struct stat st {};
        if (::fstat(existing.get(), &st) == 0) {
            overwrite = true;
            old_size = static_cast<std::uint64_t>(st.st_size);
        }
    }
    if (enforce_quota) {
        QuotaCheck check = check_quota(name, total > old_size ? total - old_size : 0, overwrite ? 0 : 1);
        if (!check.allowed)
            throw QuotaExceededError(check.message.value_or("Quota exceeded"), check.quota.value_or(BucketQuota{}),
                                     check.usage.value_or(BucketUsage{}));
    }

    ParentDirs parent(bucket_dir, segments);

    const Metadata metadata = manifest_metadata(manifest);
    std::optional<std::string> sidecar;
    if (!metadata.empty()) sidecar = util::to_storage_json(util::Json{{"metadata", metadata_to_json(metadata)}});

    std::string etag;
    std::uint64_t size = 0;
    std::optional<struct stat> placed;
    {
        // Completions of one key, in this process or the other, take turns for the archive,
        // assembly, rename and sidecar. KeyLock is an flock on the key's lock file, which each
        // completion removes while still holding it; a waiter that then gets the lock checks
        // (fstat against stat of the path, device and inode) that the path still names the file
        // it locked, else starts over on the current file. So the exclusion holds although the
        // lock file goes, and none is left behind.
        KeyLock key_lock(key_lock_path(locks_path(name), canonical));
        if (versioning_enabled(name)) archive_current_object(name, segments, "overwrite");

        std::vector<util::UniqueFd> sources;
        std::vector<util::FileStamp> identities;
        std::uint64_t part_bytes = 0;
        for (const auto& part : kept) {
            util::UniqueFd in;
            if (is_plain_name(part.filename))
                in.reset(::open((*dir / part.filename).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
                throw StorageError("Missing part file " + part.filename);
            part_bytes += static_cast<std::uint64_t>(st.st_size);
            sources.push_back(std::move(in));
            identities.push_back(util::FileStamp::of(st));
        }
        // What the background hashing of the upload got through, else the first part's own hash.
        UploadHashes::Taken hashed;
        if (auto taken = UploadHashes::shared().take(dir->string(), identities)) hashed = std::move(*taken);
        else if (auto first = PartHashes::shared().find(identities.front()))
            hashed = {.files = 1, .offset = 0, .state = std::move(*first)};
        // The parts are hashed straight from their files on a thread of their own while the copy
        // runs, so that neither waits for the other (nor for the disk). Part files are only ever
        // replaced by a rename, never written in place: the descriptors keep the bytes copied.
        std::atomic<bool> stop{false};
        auto digest = std::async(std::launch::async, [&sources, &hashed, &stop] {
            return md5_of_files(sources, std::move(hashed), stop);
        });
        struct StopHashing {
            std::atomic<bool>& stop;
            ~StopHashing() { stop = true; }
        } stop_on_failure{stop};
        TempFile tmp = TempFile::create_unnamed(tmp_path());
        // A large object goes to the disk with direct I/O. Through the page cache it would take up
        // as much fresh cache as its size, and on this kind of machine (a virtual one) filling
        // that cost more than the disk: 1 GiB took 2.6-4.0 s that way against 1.7-1.8 s direct.
        // While the parts are still being hashed, the copy is flushed now, in the hash's time:
        // the flush of the install then has little more than the names left to write.
        auto still_hashing = [&] { return digest.wait_for(std::chrono::seconds(0)) != std::future_status::ready; };
        std::optional<std::uint64_t> copied;
        if (part_bytes >= DIRECT_ASSEMBLY_FROM) copied = copy_files_direct(sources, tmp.fd());
        if (copied) {
            size = *copied;
            if (options_.durable && still_hashing() && ::fdatasync(tmp.fd()) != 0)
                throw std::system_error(errno, std::generic_category(), "fdatasync");
        } else {
            HashingWriter writer(tmp.fd(), options_.durable, false);
            for (const auto& source : sources) writer.copy_from(source.get());
            writer.finish(still_hashing() ? HashingWriter::Flush::now : HashingWriter::Flush::by_install);
            size = writer.size();
        }
        etag = digest.get();
        placed = install_object(name, segments, parent, tmp, sidecar);
    }
    if (placed) util::FileMd5Cache::shared().remember_written(*placed, etag);

    discard_upload_dir(*dir);  // the object is complete: a leftover would be harmless

    ObjectMeta meta;
    meta.key = canonical;
    meta.size = size;
    meta.last_modified = placed ? to_system_time(placed->st_mtim) : std::chrono::system_clock::now();
    meta.etag = std::move(etag);
    if (!metadata.empty()) meta.metadata = metadata;
    return meta;
}

void ObjectStorage::abort_multipart_upload(std::string_view bucket, std::string_view upload_id) {
    std::string name = normalize_bucket_name(bucket);
    std::optional<fs::path> dir = find_upload_dir(*this, name, upload_id);
    if (!dir) return;  // an unknown upload is no error
    UploadHashes::shared().take(dir->string(), {});  // stops its hashing
    discard_upload_dir(*dir);  // failures are ignored; what is left is removed with the bucket
}

void ObjectStorage::discard_upload_dir(const fs::path& dir) {
    // Freeing a gigabyte of parts takes a while. Moved into the temporary folder, the upload is
    // gone at once, and what is left to delete there goes in the background (or to the next
    // start-up sweep, after a crash).
    fs::path trash = tmp_path() / (util::uuid4_hex() + std::string(TRASH_SUFFIX));
    fs::path doomed = ::rename(dir.c_str(), trash.c_str()) == 0 ? trash : dir;
    in_background(Priority::normal, [doomed] {
        try {
            remove_tree(doomed.string(), [](const std::string&) {});
        } catch (const std::exception&) {
        }
    });
}

std::vector<MultipartPart> ObjectStorage::list_multipart_parts(std::string_view bucket, std::string_view upload_id) {
    std::string name = normalize_bucket_name(bucket);
    std::optional<fs::path> dir = find_upload_dir(*this, name, upload_id);
    if (!dir) throw StorageError("Multipart upload not found");
    const util::Json manifest = load_manifest(*dir);

    std::vector<MultipartPart> result;
    auto parts = manifest.find("parts");
    if (parts == manifest.end() || !parts->is_object()) return result;
    for (const auto& [member, record] : parts->items()) {
        std::optional<std::int64_t> number = part_number_of(member);
        if (!number || !record.is_object()) continue;
        auto filename = record.find("filename");
        if (filename == record.end() || !filename->is_string() || !is_plain_name(filename->get<std::string>())) continue;
        struct stat st {};
        if (::lstat((*dir / filename->get<std::string>()).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        result.push_back(MultipartPart{*number, static_cast<std::uint64_t>(st.st_size), etag_member(record),
                                       to_system_time(st.st_mtim)});
    }
    std::sort(result.begin(), result.end(),
              [](const MultipartPart& a, const MultipartPart& b) { return a.part_number < b.part_number; });
    return result;
}

}  // namespace harlix::storage
