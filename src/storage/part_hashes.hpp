#pragma once
// MD5 states that let a multipart completion skip bytes that were hashed already. The object's
// ETag is the MD5 of all its bytes, one part after another; a completion that had to hash them
// all at the end would take a whole pass over the object on one core.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

#include "util/file_stamp.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"

namespace harlix::storage::detail {

// The hash states of the part files written lately, each over its own part's bytes and not
// finished: the upload of a part hashed it on the way in.
class PartHashes {
public:
    static PartHashes& shared();
    void remember(const util::FileStamp& part, util::Md5 state);
    std::optional<util::Md5> find(const util::FileStamp& part);

private:
    // Enough for the uploads that a busy server has in flight; an entry is a few hundred bytes.
    static constexpr std::size_t CAPACITY = 1024;
    struct Entry {
        util::FileStamp identity;
        util::Md5 state;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The running MD5 of each upload's parts in number order, carried forward in the background
// while the upload goes on, so that its completion has little or nothing left to hash.
class UploadHashes {
public:
    static UploadHashes& shared();

    // An upload's part files in number order, opened, as far as they can be opened.
    using PartLister = std::function<std::vector<util::UniqueFd>()>;

    // Called once a part was placed. True when no extension runs for the upload: the caller then
    // starts `extend` for it (in the background); otherwise the running one looks again.
    bool part_placed(const std::string& upload);

    // Hashes the parts that `list` gives, one after another, for as long as new ones come and
    // no one takes the hash. Read failures end it quietly: the completion hashes what is missing.
    void extend(const std::string& upload, const PartLister& list);

    // Stops the upload's extension and hands over how far it came along `parts`, the identities
    // of the files the completion assembles in order: the state after the first `files` of them
    // and `offset` bytes of the next. Nothing when none of it applies. The upload is forgotten.
    struct Taken {
        std::size_t files = 0;
        std::uint64_t offset = 0;
        util::Md5 state;
    };
    std::optional<Taken> take(const std::string& upload, const std::vector<util::FileStamp>& parts);

private:
    // Uploads followed at once; the least recently used idle one makes room.
    static constexpr std::size_t CAPACITY = 256;
    struct Chain {
        std::vector<util::FileStamp> files;  // whole files hashed, in order
        std::vector<util::Md5> states;    // states[i]: over files[0..i]
        std::optional<std::tuple<util::FileStamp, std::uint64_t, util::Md5>> partial;  // into the next file
        bool running = false, again = false, stop = false;
        std::uint64_t used = 0;
    };
    Chain& chain(const std::string& upload);  // under mutex_

    std::mutex mutex_;
    std::condition_variable stopped_;
    std::map<std::string, Chain> chains_;
    std::uint64_t clock_ = 0;
};

}  // namespace harlix::storage::detail
