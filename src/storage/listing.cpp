// ObjectStorage: listings, the per-process object index, the persisted ETag index and bucket
// statistics.
#include <algorithm>
#include <array>
#include <iterator>
#include <atomic>
#include <future>
#include <cerrno>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <span>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <utf8proc.h>

#include "storage/internal.hpp"
#include "storage/names.hpp"
#include "storage/object_storage.hpp"
#include "storage/safe_fs.hpp"
#include "storage/small_files.hpp"
#include "storage/temp_file.hpp"
#include "util/json.hpp"

namespace harlix::storage {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_SIDECAR_READERS = 64;
// More sidecars than this left to read, and a listing answers before they are all read.
constexpr std::size_t INLINE_SIDECAR_READS = 2048;
using detail::SIDECAR_SUFFIX;
constexpr const char* ETAG_INDEX = "etag_index.json";
// The last ETag index, set aside by a write (see set_etag_index_aside).
constexpr const char* ETAG_INDEX_BASE = "etag_index.base.json";

using EtagMap = std::unordered_map<std::string, std::string>;

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

// The ETag of a sidecar, found by a byte search rather than a parse: the text between the first
// two double quotes after the colon that follows "__etag__".
std::optional<std::string> etag_from_sidecar(std::string_view text) {
    std::size_t marker = text.find("\"__etag__\"");
    if (marker == std::string_view::npos) return std::nullopt;
    std::size_t colon = text.find(':', marker + 10);
    if (colon == std::string_view::npos) return std::nullopt;
    std::size_t open = text.find('"', colon + 1);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view etag = text.substr(open + 1, close - open - 1);
    if (!valid_utf8(etag)) return std::nullopt;
    return std::string(etag);
}

// What a listing shows for an object without a sidecar ETag.
std::string fallback_etag(const ObjectMeta& meta) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(meta.last_modified).time_since_epoch().count();
    return std::to_string(meta.size) + "-" + std::to_string(seconds);
}

enum class Urgency { now, background };

}  // namespace

// Sidecars to read and their ETags as they come in: `read[i]` is set once `etags[i]` holds what
// the sidecar `paths[i]` gave (nothing if it could not be read).
struct SidecarReading {
    explicit SidecarReading(std::vector<std::string> sidecars)
        : paths(std::move(sidecars)),
          etags(paths.size()),
          read(std::make_unique<std::atomic<bool>[]>(paths.size())) {}

    std::vector<std::string> paths;  // relative to the meta folder
    std::vector<std::optional<std::string>> etags;
    std::unique_ptr<std::atomic<bool>[]> read;
    // For a reading of an index's pending entries: the entry at each position of the index's
    // objects (NONE for those not read here).
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::vector<std::size_t> entry_of_object;
};

namespace {

// Reads the ETags of `reading`'s sidecars (paths relative to `meta_fd`) on a short-lived pool of
// threads, in order. Many threads keep a cold disk busy; reading in the background, they take
// little processor time from requests.
void read_sidecar_etags(int meta_fd, SidecarReading& reading, Urgency urgency = Urgency::now) {
    const std::size_t count = reading.paths.size();
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        if (urgency == Urgency::background) detail::lower_this_thread_priority();
        SmallFileReader reader;
        std::array<std::optional<std::string>, SmallFileReader::batch> texts;
        for (std::size_t first; (first = next.fetch_add(SmallFileReader::batch)) < count;) {
            const std::size_t n = std::min(SmallFileReader::batch, count - first);
            reader.read(meta_fd, std::span(reading.paths).subspan(first, n), std::span(texts).first(n));
            for (std::size_t j = 0; j < n; ++j) {
                if (texts[j]) reading.etags[first + j] = etag_from_sidecar(*texts[j]);
                reading.read[first + j].store(true, std::memory_order_release);
            }
        }
    };
    // A thread is worth its start only with a hundred or more files to read.
    // In the background, a few keep out of the way of the pages that read their own meanwhile.
    std::size_t threads = std::clamp<std::size_t>(count / 128, 1, urgency == Urgency::background ? 4 : MAX_SIDECAR_READERS);
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    pool.clear();  // joins
}

// Collects the string members of a flat JSON object straight into the map. A large bucket's
// index has a hundred thousand members; building a JSON document first would cost several times
// the parse.
class EtagIndexReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit EtagIndexReader(EtagMap& map) : map_(map) {}
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool string(string_t& value) override {
        if (depth_ == 1) map_.insert_or_assign(std::move(key_), std::move(value));
        if (depth_ == 0) top_is_object_ = false;
        return true;
    }
    bool start_object(std::size_t) override {
        if (depth_ == 0) top_is_object_ = true;
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1) key_ = std::move(name);
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    bool top_is_object() const { return top_is_object_; }

private:
    EtagMap& map_;
    std::string key_;
    int depth_ = 0;
    bool top_is_object_ = false;
};

// A fast reader for the index as this program writes it: one flat object of strings. Returns
// false on anything else (nested values, numbers, odd escapes), and the general parser decides.
class FlatStringObjectReader {
public:
    explicit FlatStringObjectReader(std::string_view text) : text_(text) {}

    bool read_into(EtagMap& map) {
        if (!expect('{')) return false;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}') return ++pos_, at_end();
        std::string key, value;
        for (;;) {
            if (!string(key) || !expect(':') || !string(value)) return false;
            map.insert_or_assign(std::move(key), std::move(value));
            key.clear();
            value.clear();
            skip_space();
            if (pos_ >= text_.size()) return false;
            char c = text_[pos_++];
            if (c == '}') return at_end();
            if (c != ',') return false;
        }
    }

private:
    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
            ++pos_;
    }
    bool expect(char c) {
        skip_space();
        return pos_ < text_.size() && text_[pos_++] == c;
    }
    bool at_end() {
        skip_space();
        return pos_ == text_.size();
    }
    bool hex4(unsigned& out) {
        if (pos_ + 4 > text_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    bool string(std::string& out) {
        if (!expect('"')) return false;
        for (;;) {
            std::size_t run = text_.find_first_of("\"\\", pos_);
            if (run == std::string_view::npos) return false;
            for (std::size_t i = pos_; i < run; ++i)
                if (static_cast<unsigned char>(text_[i]) < 0x20 || static_cast<unsigned char>(text_[i]) >= 0x80)
                    return false;  // raw control or non-ASCII bytes: let the general parser judge them
            out.append(text_.substr(pos_, run - pos_));
            pos_ = run + 1;
            if (text_[run] == '"') return true;
            if (pos_ >= text_.size()) return false;
            char e = text_[pos_++];
            switch (e) {
                case '"': case '\\': case '/': out += e; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low;
                        if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
                        pos_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<EtagMap> parse_etag_index(const std::string& text) {
    EtagMap map;
    map.reserve(text.size() / 60);
    if (FlatStringObjectReader(text).read_into(map)) return map;
    map.clear();
    EtagIndexReader reader(map);
    if (!nlohmann::json::sax_parse(text, &reader) || !reader.top_is_object()) return std::nullopt;
    return map;
}

// The whole file, read with one buffer of its size, and the file's status when opened.
std::optional<std::string> read_whole_file(const fs::path& path, struct stat& st) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) out.resize(out.size() * 2 + 4096);
        ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

std::string etag_index_json(const EtagMap& map) {
    std::vector<const EtagMap::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    util::Json doc = util::Json::object();
    auto& members = doc.get_ref<util::Json::object_t&>();
    members.reserve(entries.size());
    // Keys are unique and sorted: append directly instead of the map's linear find-or-insert.
    using Base = std::vector<util::Json::object_t::value_type>;
    for (const auto* entry : entries) static_cast<Base&>(members).emplace_back(entry->first, entry->second);
    return util::to_storage_json(doc);
}

bool skip_internal(std::string_view name) { return is_internal_folder(name); }

// The ETag index is not to be trusted after a write, but it is kept aside: its entries stay
// right for every sidecar not replaced since it was dated, which spares the next rebuild
// reading them all.
void set_etag_index_aside(const fs::path& system_bucket_dir) {
    ::rename((system_bucket_dir / ETAG_INDEX).c_str(), (system_bucket_dir / ETAG_INDEX_BASE).c_str());
}

bool same_change(const IndexChange& a, const IndexChange& b) {
    if (a.key != b.key || a.object.has_value() != b.object.has_value()) return false;
    return !a.object || (a.object->size == b.object->size && a.object->last_modified == b.object->last_modified &&
                         a.object->etag == b.object->etag);
}

// `changes` with `change` in place of the key's earlier one.
std::shared_ptr<const IndexChanges> with_change(const std::shared_ptr<const IndexChanges>& changes,
                                                const IndexChange& change) {
    auto next = changes ? std::make_shared<IndexChanges>(*changes) : std::make_shared<IndexChanges>();
    auto at = std::lower_bound(next->begin(), next->end(), change.key,
                               [](const IndexChange& c, const std::string& key) { return c.key < key; });
    if (at != next->end() && at->key == change.key) *at = change;
    else next->insert(at, change);
    return next;
}

// Changes on top of an index cost every write a copy of them, and a merge into a new index costs
// a copy of the index: past about the square root of the index's size, a merge is cheaper.
std::size_t change_limit(const ObjectIndex& index) {
    std::size_t root = 1;
    while (root * root < index.objects.size()) ++root;
    return std::max<std::size_t>(256, root);
}

// A new, complete index: `index` with `changes` applied.
std::shared_ptr<const ObjectIndex> merged_index(const ObjectIndex& index, const IndexChanges& changes) {
    auto merged = std::make_shared<ObjectIndex>();
    merged->objects.reserve(index.objects.size() + changes.size());
    auto object = index.objects.begin();
    for (const IndexChange& change : changes) {
        for (; object != index.objects.end() && object->key < change.key; ++object) merged->objects.push_back(*object);
        if (object != index.objects.end() && object->key == change.key) ++object;
        if (change.object) merged->objects.push_back(*change.object);
    }
    merged->objects.insert(merged->objects.end(), object, index.objects.end());
    return merged;
}

}  // namespace

void ObjectStorage::invalidate_object_index(const std::string& bucket) {
    {
        std::lock_guard lock(index_mutex_);
        IndexSlot& slot = indexes_[bucket];
        ++slot.generation;
        slot.index.reset();
        slot.changes.reset();
    }
    set_etag_index_aside(system_bucket_path(bucket));
}

IndexChange ObjectStorage::installed_object(std::string key, std::uint64_t size, SystemTime last_modified,
                                            const std::optional<std::string>& sidecar_text) {
    ObjectMeta meta;
    meta.key = key;
    meta.size = size;
    meta.last_modified = last_modified;
    std::optional<std::string> etag;
    if (sidecar_text) etag = etag_from_sidecar(*sidecar_text);
    meta.etag = etag ? std::move(*etag) : fallback_etag(meta);
    return IndexChange{std::move(key), std::move(meta)};
}

void ObjectStorage::record_object_change(const std::string& bucket, IndexChange change) {
    if (std::optional<IndexFold> fold = note_object_change(bucket, std::move(change)))
        fold_object_changes(bucket, *fold);
}

std::optional<ObjectStorage::IndexFold> ObjectStorage::note_object_change(const std::string& bucket,
                                                                          IndexChange change) {
    set_etag_index_aside(system_bucket_path(bucket));
    std::lock_guard lock(index_mutex_);
    auto found = indexes_.find(bucket);
    if (found == indexes_.end()) return std::nullopt;  // nothing kept, nothing being built
    IndexSlot& slot = found->second;
    if (slot.building.valid()) slot.build_changes = with_change(slot.build_changes, change);
    if (!slot.index) return std::nullopt;
    slot.changes = with_change(slot.changes, change);
    if (slot.changes->size() <= change_limit(*slot.index) || slot.folding) return std::nullopt;
    if (!slot.index->etag_pending.empty()) {
        // An index still reading its ETags is not merged: the next listing walks the bucket.
        slot.index.reset();
        slot.changes.reset();
        return std::nullopt;
    }
    slot.folding = true;
    return IndexFold{slot.index, slot.changes};
}

void ObjectStorage::fold_object_changes(const std::string& bucket, const IndexFold& fold) {
    const std::shared_ptr<const ObjectIndex>& index = fold.index;
    const std::shared_ptr<const IndexChanges>& changes = fold.changes;
    // Merged outside the lock: other writers and listings go on meanwhile.
    std::shared_ptr<const ObjectIndex> merged;
    try {
        merged = merged_index(*index, *changes);
    } catch (const std::exception&) {
        // The write is in place already: the next listing walks the bucket instead.
        std::lock_guard lock(index_mutex_);
        IndexSlot& slot = indexes_[bucket];
        slot.folding = false;
        if (slot.index == index) {
            slot.index.reset();
            slot.changes.reset();
        }
        return;
    }
    std::lock_guard lock(index_mutex_);
    IndexSlot& slot = indexes_[bucket];
    slot.folding = false;
    if (slot.index != index) return;  // walked again or dropped meanwhile
    // Changes made during the merge stay on top of the merged index.
    auto later_changes = std::make_shared<IndexChanges>();
    for (const IndexChange& c : *slot.changes) {
        auto was = std::lower_bound(changes->begin(), changes->end(), c.key,
                                    [](const IndexChange& x, const std::string& key) { return x.key < key; });
        if (was == changes->end() || !same_change(*was, c)) later_changes->push_back(c);
    }
    slot.index = std::move(merged);
    slot.changes = later_changes->empty() ? nullptr : std::move(later_changes);
}

void ObjectStorage::invalidate_stats_cache(const std::string& bucket) {
    ::unlink((system_bucket_path(bucket) / "stats.json").c_str());
}

IndexView ObjectStorage::object_index(const std::string& bucket) {
    std::uint64_t generation;
    std::promise<IndexView> promise;
    {
        std::unique_lock lock(index_mutex_);
        IndexSlot& slot = indexes_[bucket];
        if (slot.index && std::chrono::steady_clock::now() - slot.build_started < options_.index_ttl)
            return {slot.index, slot.changes};
        if (slot.building.valid() && slot.building_generation == slot.generation) {
            // Started after the last invalidation; writes since are added to what it sees.
            auto building = slot.building;
            lock.unlock();
            return building.get();
        }
        generation = slot.generation;
        slot.building = promise.get_future().share();
        slot.building_generation = generation;
        slot.build_changes.reset();
    }
    auto started = std::chrono::steady_clock::now();
    std::shared_ptr<const ObjectIndex> index;
    try {
        index = build_object_index(bucket);
    } catch (...) {
        std::lock_guard lock(index_mutex_);
        IndexSlot& slot = indexes_[bucket];
        if (slot.building_generation == generation) {
            slot.building = {};
            slot.build_changes.reset();
        }
        promise.set_exception(std::current_exception());
        throw;
    }
    std::lock_guard lock(index_mutex_);
    IndexSlot& slot = indexes_[bucket];
    // The walk may have missed a write made while it ran; the changes recorded since it began
    // hold every such write (and perhaps some it saw, which they repeat).
    IndexView view{index, slot.building_generation == generation ? slot.build_changes : nullptr};
    if (slot.building_generation == generation) {
        slot.building = {};
        slot.build_changes.reset();
    }
    // An invalidation while we walked may not be in what we saw: use the result for this
    // listing only.
    if (slot.generation == generation) {
        slot.index = view.index;
        slot.changes = view.changes;
        slot.build_started = started;
    }
    promise.set_value(view);
    return view;
}

struct ObjectStorage::EtagPlan {
    EtagMap etags;                     // entries known without reading (all of them when `done`)
    std::vector<std::string> to_read;  // sidecars still to read, relative to the meta folder
    bool done = true;                  // nothing to read and nothing to persist
    std::chrono::system_clock::time_point started;
};

ObjectStorage::EtagPlan ObjectStorage::plan_etag_index(const std::string& bucket) {
    const fs::path index_path = system_bucket_path(bucket) / ETAG_INDEX;
    EtagPlan plan;
    plan.started = std::chrono::system_clock::now();

    // The persisted index, if any.
    struct stat index_stat {};
    bool have_index = ::stat(index_path.c_str(), &index_stat) == 0;
    bool index_readable = false;
    if (have_index) {
        if (auto text = read_whole_file(index_path, index_stat)) {
            if (auto parsed = parse_etag_index(*text)) {
                plan.etags = std::move(*parsed);
                index_readable = true;
            }
        }
    }

    // Rebuild it from the sidecars when one changed after it was written (or when it is empty).
    util::UniqueFd meta_fd = open_dir_path(meta_path(bucket).string());
    if (!meta_fd) return plan;
    // An index that cannot be read is rebuilt at once rather than leaving every key with the
    // fallback ETag until the next write.
    bool rebuild = plan.etags.empty() && (!have_index || !index_readable);
    if (have_index && !rebuild) {
        // Sidecars are only ever replaced by a rename, which stamps the directory holding them;
        // so a directory newer than the index finds every changed sidecar without a stat of each
        // of them (a hundred thousand stats would dominate a cold listing).
        walk_dirs(meta_fd.get(), [&](std::string_view, const struct stat& dir, int) {
            if (later(dir.st_mtim, index_stat.st_mtim)) rebuild = true;
            return !rebuild;
        });
    }
    if (!rebuild) return plan;

    // The newest earlier result serves as the base: this process's last rebuild, the stale index
    // just loaded, or the one a write set aside.
    std::shared_ptr<const EtagBase> base;
    {
        std::lock_guard lock(index_mutex_);
        if (auto it = etag_bases_.find(bucket); it != etag_bases_.end()) base = it->second;
    }
    std::shared_ptr<const EtagBase> loaded;
    if (index_readable && !plan.etags.empty()) {
        loaded = std::make_shared<const EtagBase>(EtagBase{std::move(plan.etags), index_stat.st_mtim});
    } else {
        struct stat base_stat {};
        const fs::path base_path = system_bucket_path(bucket) / ETAG_INDEX_BASE;
        if (auto text = read_whole_file(base_path, base_stat); text && (!base || later(base_stat.st_mtim, base->date)))
            if (auto parsed = parse_etag_index(*text))
                loaded = std::make_shared<const EtagBase>(EtagBase{std::move(*parsed), base_stat.st_mtim});
    }
    if (loaded && (!base || later(loaded->date, base->date))) base = loaded;

    // A sidecar is taken from the base when neither it nor its directory was stamped after the
    // base's date (its directory alone is enough to look at: no rename happened in it since).
    EtagMap fresh;
    if (base) fresh.reserve(base->etags.size());
    std::size_t sidecars = 0;
    walk_dirs(meta_fd.get(), [&](std::string_view rel, const struct stat& st, int fd) {
        const bool dir_unchanged = base && !later(st.st_mtim, base->date);
        for (auto& name : regular_files_in(fd)) {
            if (!std::string_view(name).ends_with(SIDECAR_SUFFIX)) continue;
            ++sidecars;
            std::string path = rel.empty() ? name : std::string(rel) + "/" + name;
            if (base) {
                std::string key = path.substr(0, path.size() - SIDECAR_SUFFIX.size());
                if (auto it = base->etags.find(key); it != base->etags.end()) {
                    struct stat file {};
                    if (dir_unchanged || (::fstatat(fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
                                          !later(file.st_ctim, base->date))) {
                        fresh.emplace(std::move(key), it->second);
                        continue;
                    }
                }
            }
            plan.to_read.push_back(std::move(path));
        }
        return true;
    });
    if (sidecars == 0) {  // no sidecar at all: keep what was loaded
        if (loaded) plan.etags = loaded->etags;
        return plan;
    }
    plan.etags = std::move(fresh);
    plan.done = false;
    return plan;
}

std::shared_ptr<const EtagBase> ObjectStorage::finish_etag_index(const std::string& bucket, EtagPlan plan,
                                                                 bool background, SidecarReading* reading) {
    EtagMap& fresh = plan.etags;
    std::optional<SidecarReading> own;
    if (!reading) reading = &own.emplace(std::move(plan.to_read));
    if (util::UniqueFd meta_fd = open_dir_path(meta_path(bucket).string())) {
        read_sidecar_etags(meta_fd.get(), *reading, background ? Urgency::background : Urgency::now);
        for (std::size_t i = 0; i < reading->paths.size(); ++i) {
            const std::string& path = reading->paths[i];
            // Copied: pages may be reading a shared one.
            if (const auto& etag = reading->etags[i])
                fresh.insert_or_assign(path.substr(0, path.size() - SIDECAR_SUFFIX.size()), *etag);
        }
    }

    // Date the result by when reading began, less a second: the file system's clock is coarse,
    // so a sidecar replaced in the same tick as our reading is newer than the date and read again
    // next time.
    const auto settled = plan.started - std::chrono::seconds(1);
    const auto since_epoch = settled.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    struct timespec date {};
    date.tv_sec = secs.count();
    date.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
    auto result = std::make_shared<const EtagBase>(EtagBase{std::move(fresh), date});
    std::lock_guard lock(index_mutex_);
    etag_bases_[bucket] = result;
    return result;
}

void ObjectStorage::persist_etag_index(const std::string& bucket, const EtagBase& result) {
    const fs::path index_path = system_bucket_path(bucket) / ETAG_INDEX;
    try {
        // Dated before it takes its place: an index that showed the time of its writing even for
        // a moment would hide every sidecar replaced since its reading began, and be trusted whole.
        TempFile tmp = write_temp_document(etag_index_json(result.etags), 0644);
        const struct timespec times[2] = {result.date, result.date};
        if (::futimens(tmp.fd(), times) != 0) return;
        tmp.move_to(AT_FDCWD, index_path.c_str());
    } catch (const std::exception&) {
        // A cache that cannot be written is rebuilt next time.
    }
}

namespace {

// Gives the objects at `which` the ETags in their sidecars, or the fallback where there is none.
void etags_from_sidecars(std::vector<ObjectMeta>& objects, const std::vector<std::size_t>& which,
                         const fs::path& meta) {
    if (which.empty()) return;
    std::vector<std::string> sidecars;
    sidecars.reserve(which.size());
    for (std::size_t i : which) sidecars.push_back(objects[i].key + std::string(SIDECAR_SUFFIX));
    SidecarReading reading(std::move(sidecars));
    if (util::UniqueFd meta_fd = open_dir_path(meta.string())) read_sidecar_etags(meta_fd.get(), reading);
    for (std::size_t j = 0; j < which.size(); ++j) {
        ObjectMeta& object = objects[which[j]];
        object.etag = reading.etags[j] ? std::move(*reading.etags[j]) : fallback_etag(object);
    }
}

// Gives a page the ETags its entries from a partial index did not have yet (`at[i]` is the
// position in the index of `page[i]`, NO_POSITION for a change made since): from the whole map
// once it is read, else from the page's own sidecars.
constexpr std::size_t NO_POSITION = static_cast<std::size_t>(-1);
void fill_pending_etags(const ObjectIndex& index, const std::vector<std::size_t>& at, std::vector<ObjectMeta>& page,
                        const fs::path& meta) {
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < page.size(); ++i)
        if (at[i] != NO_POSITION && index.etag_pending[at[i]]) missing.push_back(i);
    if (missing.empty()) return;
    // Not waited for: the reading runs at low priority, which a busy server may hold back a while.
    if (index.etags_later.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        if (auto etags = index.etags_later.get()) {
            for (std::size_t i : missing) {
                auto it = etags->find(page[i].key);
                page[i].etag = it != etags->end() ? it->second : fallback_etag(page[i]);
            }
            return;
        }
    }
    // Those the background reading has reached; the page reads the rest itself.
    const bool reading_shown =
        index.reading.valid() && index.reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (const SidecarReading* reading = reading_shown ? index.reading.get().get() : nullptr;
        reading && reading->entry_of_object.size() == index.objects.size()) {
        std::erase_if(missing, [&](std::size_t i) {
            const std::size_t entry = reading->entry_of_object[at[i]];
            if (entry == SidecarReading::NONE || !reading->read[entry].load(std::memory_order_acquire)) return false;
            page[i].etag = reading->etags[entry] ? *reading->etags[entry] : fallback_etag(page[i]);
            return true;
        });
    }
    etags_from_sidecars(page, missing, meta);
}

}  // namespace

void ObjectStorage::persist_etag_index_later(const std::string& bucket, std::shared_ptr<const EtagBase> result) {
    // One writer per bucket at a time, which always writes the newest result: a bucket listed
    // after every write would otherwise pile up writers of one large index after another.
    {
        std::lock_guard lock(index_mutex_);
        auto [queued, idle] = etag_index_writes_.try_emplace(bucket);
        queued->second = std::move(result);
        if (!idle) return;  // the running writer takes it next
    }
    in_background(Priority::low, [this, bucket] {
        for (;;) {
            std::shared_ptr<const EtagBase> next;
            {
                std::lock_guard lock(index_mutex_);
                auto queued = etag_index_writes_.find(bucket);
                if (!queued->second) {
                    etag_index_writes_.erase(queued);
                    return;
                }
                next = std::move(queued->second);
            }
            persist_etag_index(bucket, *next);
        }
    });
}

void ObjectStorage::fill_etags(ObjectIndex& index, const EtagMap& etags, const std::string& bucket) {
    // A key the map lacks may still have a sidecar: one replaced while the folder was being read
    // can be missed by that reading, as a rename may move its entry behind the reader. Those few
    // are read one by one; only a key without a sidecar gets the fallback.
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < index.objects.size(); ++i) {
        ObjectMeta& meta = index.objects[i];
        if (auto it = etags.find(meta.key); it != etags.end()) meta.etag = it->second;
        else missing.push_back(i);
    }
    if (!missing.empty()) etags_from_sidecars(index.objects, missing, meta_path(bucket));
}

std::shared_ptr<const ObjectIndex> ObjectStorage::build_object_index(const std::string& bucket) {
    // The ETags and the walk of the bucket do not depend on each other until the end: run them
    // side by side.
    auto plan_pending = std::async(std::launch::async, [this, &bucket] { return plan_etag_index(bucket); });

    // The walk stats every object; on a large bucket that is most of the cost, so it is spread
    // over a few threads, each collecting its own share.
    constexpr std::size_t WALKERS = 4;
    std::array<std::vector<ObjectMeta>, WALKERS> shares;
    util::UniqueFd bucket_fd = open_dir_path(bucket_path(bucket).string());
    if (bucket_fd) {
        walk_files_parallel(
            bucket_fd.get(), WALKERS,
            [&](std::size_t worker, std::string_view key, const struct stat& st) {
                ObjectMeta meta;
                meta.key = key;
                meta.size = static_cast<std::uint64_t>(st.st_size);
                meta.last_modified = to_system_time(st.st_mtim);
                shares[worker].push_back(std::move(meta));
            },
            skip_internal);
    }
    auto index = std::make_shared<ObjectIndex>();
    std::size_t total = 0;
    for (const auto& share : shares) total += share.size();
    index->objects.reserve(total);
    for (auto& share : shares) {
        std::move(share.begin(), share.end(), std::back_inserter(index->objects));
        share = {};
    }
    std::sort(index->objects.begin(), index->objects.end(),
              [](const ObjectMeta& a, const ObjectMeta& b) { return a.key < b.key; });

    EtagPlan plan = plan_pending.get();
    if (plan.done) {
        fill_etags(*index, plan.etags, bucket);
        return index;
    }
    // A few sidecars to read are read now, and the index is written in the background. Many (a
    // bucket never listed, or filled since) would hold up this listing for every object in the
    // bucket, while a page needs only its own: then the rest is read in the background, and the
    // pages read theirs meanwhile.
    if (plan.to_read.size() <= INLINE_SIDECAR_READS) {
        std::shared_ptr<const EtagBase> result = finish_etag_index(bucket, std::move(plan), false);
        fill_etags(*index, result->etags, bucket);
        persist_etag_index_later(bucket, std::move(result));
        return index;
    }
    index->etag_pending.assign(index->objects.size(), false);
    for (std::size_t i = 0; i < index->objects.size(); ++i) {
        ObjectMeta& meta = index->objects[i];
        // Copied, not moved: the map goes on to the background reading.
        if (auto it = plan.etags.find(meta.key); it != plan.etags.end()) meta.etag = it->second;
        else index->etag_pending[i] = true;
    }
    auto done = std::make_shared<std::promise<std::shared_ptr<const EtagMap>>>();
    index->etags_later = done->get_future().share();
    auto reading = std::make_shared<std::promise<std::shared_ptr<const SidecarReading>>>();
    index->reading = reading->get_future().share();
    std::shared_ptr<const ObjectIndex> partial = index;
    auto shared_plan = std::make_shared<EtagPlan>(std::move(plan));
    in_background(Priority::low, [this, bucket, shared_plan, weak = std::weak_ptr(partial), done, reading] {
        complete_object_index(bucket, std::move(*shared_plan), weak, std::move(*done), std::move(*reading));
    });
    return partial;
}

void ObjectStorage::complete_object_index(const std::string& bucket, EtagPlan plan,
                                          const std::weak_ptr<const ObjectIndex>& partial,
                                          std::promise<std::shared_ptr<const EtagMap>> done,
                                          std::promise<std::shared_ptr<const SidecarReading>> shown_reading) {
    std::shared_ptr<const EtagBase> result;
    bool reading_set = false;
    try {
        // The sidecars of the listing's pending entries, in key order as pages are asked for;
        // those of objects gone meanwhile are not needed.
        std::shared_ptr<SidecarReading> reading;
        if (auto shown = partial.lock()) {
            std::vector<std::string> paths;
            std::vector<std::size_t> entry_of_object(shown->objects.size(), SidecarReading::NONE);
            for (std::size_t i = 0; i < shown->objects.size(); ++i) {
                if (!shown->etag_pending[i]) continue;
                entry_of_object[i] = paths.size();
                paths.push_back(shown->objects[i].key + std::string(SIDECAR_SUFFIX));
            }
            reading = std::make_shared<SidecarReading>(std::move(paths));
            reading->entry_of_object = std::move(entry_of_object);
        } else {
            reading = std::make_shared<SidecarReading>(std::move(plan.to_read));
        }
        shown_reading.set_value(reading);
        reading_set = true;
        result = finish_etag_index(bucket, std::move(plan), true, reading.get());
    } catch (const std::exception&) {
        if (!reading_set) shown_reading.set_value(nullptr);
        done.set_value(nullptr);  // pages go on reading their own sidecars
        return;
    }
    done.set_value(std::shared_ptr<const EtagMap>(result, &result->etags));
    if (auto shown = partial.lock()) {
        auto complete = std::make_shared<ObjectIndex>();
        complete->objects = shown->objects;
        for (std::size_t i = 0; i < complete->objects.size(); ++i) {
            if (!shown->etag_pending[i]) continue;
            ObjectMeta& meta = complete->objects[i];
            auto it = result->etags.find(meta.key);
            meta.etag = it != result->etags.end() ? it->second : fallback_etag(meta);
        }
        std::lock_guard lock(index_mutex_);
        IndexSlot& slot = indexes_[bucket];
        if (slot.index == shown) slot.index = std::move(complete);  // else a write came first: it is stale
    }
    persist_etag_index_later(bucket, std::move(result));
}

ListObjectsResult ObjectStorage::list_objects(std::string_view bucket, const ListObjectsOptions& options) {
    std::string name = normalize_bucket_name(bucket);
    struct stat st {};
    if (::stat(bucket_path(name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw StorageError("Bucket does not exist");

    const IndexView view = object_index(name);
    const auto& all = view.index->objects;
    static const IndexChanges no_changes;
    const IndexChanges& changes = view.changes ? *view.changes : no_changes;
    auto object_before = [](const ObjectMeta& meta, const std::string& key) { return meta.key < key; };
    auto change_before = [](const IndexChange& change, const std::string& key) { return change.key < key; };

    // Keys are sorted, so those with the prefix form one run, in the index and in the changes.
    auto first = all.begin();
    auto last = all.end();
    auto first_change = changes.begin();
    auto last_change = changes.end();
    if (options.prefix && !options.prefix->empty()) {
        const std::string& prefix = *options.prefix;
        first = std::lower_bound(all.begin(), all.end(), prefix, object_before);
        last = std::partition_point(first, all.end(), [&](const ObjectMeta& meta) { return meta.key.starts_with(prefix); });
        first_change = std::lower_bound(changes.begin(), changes.end(), prefix, change_before);
        last_change = std::partition_point(first_change, changes.end(),
                                           [&](const IndexChange& change) { return change.key.starts_with(prefix); });
    }
    ListObjectsResult result;
    std::int64_t count = last - first;
    for (auto change = first_change; change != last_change; ++change) {
        auto found = std::lower_bound(first, last, change->key, object_before);
        const bool listed = found != last && found->key == change->key;
        if (listed && !change->object) --count;
        if (!listed && change->object) ++count;
    }
    result.total_count = static_cast<std::uint64_t>(count);

    auto object = first;
    auto change = first_change;
    if (options.continuation_token && !options.continuation_token->empty()) {
        const std::string& token = *options.continuation_token;
        object = std::partition_point(first, last, [&](const ObjectMeta& meta) { return meta.key <= token; });
        change = std::partition_point(first_change, last_change,
                                      [&](const IndexChange& c) { return c.key <= token; });
    }
    // The next object in key order: from the index, unless a change replaced or removed it.
    auto next = [&]() -> std::pair<const ObjectMeta*, std::size_t> {
        for (;;) {
            const bool object_left = object != last;
            if (change != last_change && (!object_left || change->key <= object->key)) {
                if (object_left && object->key == change->key) ++object;
                const IndexChange& c = *change++;
                if (c.object) return {&*c.object, NO_POSITION};
                continue;
            }
            if (!object_left) return {nullptr, NO_POSITION};
            const ObjectMeta& meta = *object++;
            return {&meta, static_cast<std::size_t>(&meta - all.data())};
        }
    };

    const auto max_keys = static_cast<std::size_t>(std::max(options.max_keys, 0));
    std::vector<std::size_t> positions;
    auto [meta, position] = next();
    for (; meta && result.objects.size() < max_keys; std::tie(meta, position) = next()) {
        result.objects.push_back(*meta);
        positions.push_back(position);
    }
    if (!view.index->etag_pending.empty()) fill_pending_etags(*view.index, positions, result.objects, meta_path(name));
    result.is_truncated = meta != nullptr;
    if (result.is_truncated && !result.objects.empty()) result.next_continuation_token = result.objects.back().key;
    return result;
}

std::vector<ObjectMeta> ObjectStorage::list_objects_all(std::string_view bucket) {
    return list_objects(bucket, ListObjectsOptions{.max_keys = LIST_ALL_LIMIT}).objects;
}

BucketStats ObjectStorage::bucket_stats(std::string_view bucket, int cache_ttl) {
    std::string name = normalize_bucket_name(bucket);
    util::UniqueFd bucket_fd = open_dir_path(bucket_path(name).string());
    if (!bucket_fd) throw StorageError("Bucket does not exist");

    const fs::path stats_path = system_bucket_path(name) / "stats.json";
    struct stat st {};
    if (::stat(stats_path.c_str(), &st) == 0) {
        auto age = std::chrono::system_clock::now() - to_system_time(st.st_mtim);
        if (age < std::chrono::seconds(cache_ttl)) {
            util::Json doc = util::read_storage_json(stats_path);
            BucketStats cached;
            bool complete = true;
            auto take = [&](const char* member, std::uint64_t& into) {
                auto it = doc.find(member);
                if (it == doc.end() || !it->is_number_unsigned()) complete = false;
                else into = it->get<std::uint64_t>();
            };
            take("objects", cached.objects);
            take("bytes", cached.bytes);
            take("version_count", cached.version_count);
            take("version_bytes", cached.version_bytes);
            take("total_objects", cached.total_objects);
            take("total_bytes", cached.total_bytes);
            if (complete) return cached;
        }
    }

    BucketStats stats;
    walk_files(
        bucket_fd.get(),
        [&](std::string_view, const struct stat& file) {
            ++stats.objects;
            stats.bytes += static_cast<std::uint64_t>(file.st_size);
            return true;
        },
        skip_internal);
    if (util::UniqueFd versions_fd = open_dir_path(versions_path(name).string())) {
        walk_files(versions_fd.get(), [&](std::string_view path, const struct stat& file) {
            if (path.ends_with(".bin")) {
                ++stats.version_count;
                stats.version_bytes += static_cast<std::uint64_t>(file.st_size);
            }
            return true;
        });
    }
    stats.total_objects = stats.objects + stats.version_count;
    stats.total_bytes = stats.bytes + stats.version_bytes;

    util::Json doc = util::Json::object();
    doc["objects"] = stats.objects;
    doc["bytes"] = stats.bytes;
    doc["version_count"] = stats.version_count;
    doc["version_bytes"] = stats.version_bytes;
    doc["total_objects"] = stats.total_objects;
    doc["total_bytes"] = stats.total_bytes;
    try {
        fs::create_directories(stats_path.parent_path());
        write_document(stats_path, util::to_storage_json(doc), {.durable = false});
    } catch (const std::exception&) {
        // An unwritable cache only costs a recount next time.
    }
    return stats;
}

}  // namespace harlix::storage
