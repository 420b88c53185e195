#pragma once
// Helpers shared by the storage engine's own files (objects, versions, multipart uploads, bucket
// configuration). Not part of the engine's interface.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "storage/records.hpp"
#include "storage/safe_fs.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/stream.hpp"

namespace harlix::storage::detail {

// Bodies, parts and archived copies move through memory 1 MiB at a time.
inline constexpr std::size_t BODY_BLOCK = 1 << 20;
inline constexpr std::string_view SIDECAR_SUFFIX = ".meta.json";
// A folder in the temporary folder whose removal is under way.
inline constexpr std::string_view TRASH_SUFFIX = ".trash";

// The failure for a key that collides with what already stands in the bucket.
[[noreturn]] void throw_path_conflict(Descent::Status status);

// Merges entries into `into`: names trimmed, empty names dropped, a later entry with the same
// name replacing an earlier one.
void merge_normalized(Metadata& into, const Metadata& entries);

// The members of a JSON object as metadata (values that are not text turned into text).
Metadata metadata_from_object(const util::Json& object);
// The "metadata" member of a sidecar document, or nothing.
Metadata metadata_from_json(const util::Json& doc);
util::Json metadata_to_json(const Metadata& metadata);

// A JSON scalar as text the way people write it ("5", "True", "None"); text stays as it is.
std::string json_text(const util::Json& value);

// `base` and `segments` joined by slashes; nothing when a segment is empty, "." or "..", or holds
// a slash.
std::optional<std::string> path_beneath(const std::string& base, const std::vector<std::string>& segments);

// Reads a file below `base` by segments without following links; nothing when it is missing.
// `exists` tells apart a missing file from one that cannot be read. `after`, when given, receives
// the file's status as it was once read (zeroed when nothing was read).
std::optional<std::string> read_file_beneath(const std::string& base, const std::vector<std::string>& segments,
                                             bool& exists, struct stat* after = nullptr);

// The whole of a small regular file opened relative to `dir_fd` (links not followed), or nothing.
std::optional<std::string> read_small_at(int dir_fd, const std::string& relative);
// The whole of the open file, or nothing when it cannot be read. Meant for regular files: any
// other file is refused once it fills a first read of one block.
std::optional<std::string> read_small(int fd);

// The directory that will hold a new object, made as needed. Directories made for this write
// are taken back when it is dropped before `keep()`, that is when the write fails before the
// object is in place. Throws StorageError when the bucket is missing or the path collides.
class ParentDirs {
public:
    ParentDirs(const std::string& bucket_dir, const std::vector<std::string>& segments);
    ~ParentDirs();
    ParentDirs(const ParentDirs&) = delete;
    ParentDirs& operator=(const ParentDirs&) = delete;

    Descent& descent() { return descent_; }
    int dir() const { return descent_.dir(); }
    // Descends again, making what is missing: a delete of a neighbouring key may have pruned
    // the (then empty) directory meanwhile.
    void again();
    void keep() { keep_ = true; }

private:
    std::string bucket_dir_;
    const std::vector<std::string>& segments_;
    Descent descent_;
    bool keep_ = false;
};

// Opens the regular file at `segments` below `base` for reading, without following links.
// Empty when nothing readable and regular stands there. `status`, when given, receives what fstat
// said of the file opened.
util::UniqueFd open_regular_beneath(const std::string& base, const std::vector<std::string>& segments,
                                    struct stat* status = nullptr);

// Removes the file at `segments` below `base` (links are not followed), then its emptied parent
// directories, keeping the first `keep` levels. File-system failures are ignored.
void remove_file_and_empty_parents(const std::string& base, const std::vector<std::string>& segments,
                                   std::size_t keep);

// Flushes a directory for a writer that has just renamed into it. Writers into one directory
// share flushes: a flush that begins after a writer's rename covers that writer, so thirty
// writers into one bucket wait for a few flushes rather than making thirty. Failures are
// ignored, as for any flush of a directory here.
void flush_directory(int dir_fd);

// Flushes the whole file system that `fd` is on (syncfs), for a writer whose files or renames
// must reach the disk. Writers through one `fd` share flushes: one that begins after a writer's
// call covers it, so thirty concurrent writers wait for a few flushes rather than each making
// several of its own. A flush also writes whatever else is pending on that file system (see
// little_pending_writeback). Throws std::system_error when the flush reports a failure to write
// since `fd` was opened.
void flush_file_system(int fd);

// Whether little is waiting to be written on this machine (dirty pages and pages being written,
// from /proc/meminfo), so that a flush of a whole file system costs about what flushing a
// writer's own files does. Looked up at most every 20 ms.
bool little_pending_writeback();

// Gives the calling thread the lowest scheduling weight (nice 19), for background work. Not
// SCHED_IDLE: a thread that never runs while the machine is busy can hold a lock (the address
// space's, a directory's) that request threads then wait for.
void lower_this_thread_priority();

// Writes a new file's content while computing its MD5, then flushes it when durable. Durable
// writes hand every few MiB to the disk at once and wait for the few before, so the disk works
// while data still arrives, the final flush finds little left, and dirty pages stay bounded.
// Throws std::system_error.
//
// Past the first few MiB, the MD5 is computed by a thread of its own that reads back what was
// written (from the page cache) while this one goes on receiving and writing: on a large upload
// the hash then costs no time of its own. `fd` must be open for reading too.
class HashingWriter {
public:
    // `hashing` false: the caller hashes the content itself, and finish returns "".
    HashingWriter(int fd, bool durable, bool hashing = true);
    ~HashingWriter();
    HashingWriter(const HashingWriter&) = delete;
    HashingWriter& operator=(const HashingWriter&) = delete;
    void write(std::string_view block);
    // Copies `from`, from its current position to its end, in BODY_BLOCK blocks.
    void copy_from(int from);
    // Streams `data` to its end in BODY_BLOCK blocks.
    void copy_from(util::InputStream& data);
    enum class Flush {
        now,
        // Only starts the writeback of the rest of a file that is not small: the file goes to
        // install_object, which flushes it together with the sidecar.
        by_install,
    };
    // Flushes the data (when durable) and returns the content's MD5 in hex.
    std::string finish(Flush flush = Flush::now);
    // The same, and gives `state` the hash of the content before it was finished: a longer
    // stream that starts with this content can be hashed on from there.
    std::string finish(Flush flush, util::Md5& state);
    std::uint64_t size() const { return written_; }

private:
    class Follower;  // the hashing thread

    void appended(std::uint64_t size);  // `size` more bytes are in the file
    std::string finish(Flush flush, util::Md5* state);

    int fd_;
    bool durable_;
    bool hashing_;
    util::Md5 md5_;  // while the hash is computed here
    std::unique_ptr<Follower> follower_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;  // handed to the disk up to here
    std::uint64_t waited_ = 0;   // on the disk up to here
};

// Writes the files `sources` (each from its start, read with pread) one after another into the
// empty file `to` with direct I/O, in BODY_BLOCK blocks written by a few threads at once, and
// returns the bytes written. Returns nothing, with nothing written, where the file system or the
// device refuses direct I/O.
std::optional<std::uint64_t> copy_files_direct(const std::vector<util::UniqueFd>& sources, int to);

// Gives the file open at `fd` the permission bits and access/modification times of `source`.
void copy_file_attributes(int fd, const struct stat& source);

// The instant in ISO 8601 with microseconds and "Z", the fraction left out when it is zero.
std::string iso_z(SystemTime t);
// A version id for an archive made at `t`: "20250301T091542123456Z-1a2b3c4d".
std::string version_id_at(SystemTime t);

}  // namespace harlix::storage::detail
