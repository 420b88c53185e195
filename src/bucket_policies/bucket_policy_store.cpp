/*
 * Keeps per-bucket policy documents and their normalised statements in an immutable snapshot that
 * readers take through a shared pointer, and persists the documents in one JSON file under a
 * "policies" object. Changes (set, delete, reload) hold update_mutex_, build a new snapshot from a
 * copy of the current one or from the file, and publish it, while evaluate and get_policy only
 * read the current snapshot. maybe_reload compares the file's modification time with the one
 * remembered at the last load, which picks up changes written by the other process.
 */
#include "bucket_policies/bucket_policy_store.hpp"

#include <sys/stat.h>
#include <system_error>

#include "util/encoding.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"

namespace harlix::bucket_policies {
namespace fs = std::filesystem;

std::string_view decision_name(PolicyDecision decision) {
    return decision == PolicyDecision::deny ? "deny" : "allow";
}

// When the existence check itself fails, no file is written and load_file decides what happens.
// The modification time is read before loading, so a write that lands between the two makes the
// next maybe_reload load again instead of being missed.
BucketPolicyStore::BucketPolicyStore(fs::path policy_path) : path_(std::move(policy_path)) {
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    std::error_code ec;
    if (!fs::exists(path_, ec) && !ec) write_file(util::Json::object());
    auto mtime = fs::last_write_time(path_, ec);
    snapshot_ = load_file();
    if (!ec) loaded_mtime_ = mtime;
}

std::shared_ptr<const BucketPolicyStore::Snapshot> BucketPolicyStore::current() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

void BucketPolicyStore::publish(std::shared_ptr<const Snapshot> next) {
    std::lock_guard lock(snapshot_mutex_);
    snapshot_ = std::move(next);
}

std::shared_ptr<const BucketPolicyStore::Snapshot> BucketPolicyStore::load_file() const {
    std::string text;
    try {
        text = util::read_file_or_throw(path_);
    } catch (const std::system_error& e) {
        // A file that vanished after the existence check loads as no policies.
        if (e.code() == std::errc::no_such_file_or_directory) return std::make_shared<Snapshot>();
        if (e.code() == std::errc::permission_denied)
            throw BucketPolicyError(std::string("Cannot read bucket policy file (permission denied): ") + e.what());
        throw BucketPolicyError(std::string("Failed to load bucket policies: ") + e.what());
    }
    util::Json root;
    try {
        root = util::parse_json(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw BucketPolicyError(std::string("Corrupted bucket policy file (invalid JSON): ") + e.what());
    }
    if (!root.is_object()) throw BucketPolicyError("Failed to load bucket policies: the top level is not an object");

    auto next = std::make_shared<Snapshot>();
    auto policies = root.find("policies");
    if (policies == root.end() || policies->is_null()) return next;
    if (!policies->is_object()) throw BucketPolicyError("Failed to load bucket policies: policies is not an object");
    // Bucket names are lowercased, so if two names differ only in case, the one iterated later
    // replaces the earlier. One bad document makes the whole load fail, with the bucket named in
    // the message.
    for (const auto& [name, document] : policies->items()) {
        std::string bucket = util::ascii_lower(name);
        std::vector<BucketPolicyStatement> statements;
        try {
            statements = normalize_policy(document);
        } catch (const BucketPolicyError& e) {
            throw BucketPolicyError("Failed to load bucket policies: bucket '" + name + "': " + e.what());
        }
        next->documents[bucket] = document;
        next->statements[bucket] = std::move(statements);
    }
    return next;
}

void BucketPolicyStore::write_file(const util::Json& documents) const {
    util::Json root = util::Json::object();
    root["policies"] = documents;
    // Replaced through a temporary file and a rename, so the other process never reads half
    // of it. The file keeps the mode it has.
    mode_t mode = 0644;
    struct stat st {};
    // Only the permission bits of an existing file are kept; a new file gets 0644.
    if (::stat(path_.c_str(), &st) == 0) mode = st.st_mode & 07777;
    util::atomic_write_file(path_, util::to_config_json(root), util::AtomicWriteOptions{.mode = mode});
}

void BucketPolicyStore::maybe_reload() {
    // Looked at before taking the lock: every request looks, and requests should not queue for
    // one another's system calls.
    std::error_code ec;
    auto mtime = fs::last_write_time(path_, ec);
    if (ec) return;  // no file: keep what we have
    std::lock_guard lock(update_mutex_);
    // The remembered time moves only after a successful load, so a file that fails to load throws
    // again on each call.
    if (loaded_mtime_ && mtime == *loaded_mtime_) return;
    publish(load_file());
    loaded_mtime_ = mtime;
}

std::optional<PolicyDecision> BucketPolicyStore::evaluate(std::optional<std::string_view> access_key,
                                                          std::string_view bucket,
                                                          std::optional<std::string_view> object_key,
                                                          std::string_view action) const {
    const auto snapshot = current();
    // The bucket is looked up lowercased, as load_file and set_policy store it, and statements
    // then compare against that lowered name.
    auto it = snapshot->statements.find(util::ascii_lower(bucket));
    if (it == snapshot->statements.end()) return std::nullopt;
    const std::string lowered_bucket = it->first;
    const std::string normalised_action = normalize_policy_action(action);
    const std::string_view key = object_key.value_or(std::string_view());

    // Any matching deny returns at once; otherwise one matching allow is enough, and no match
    // returns nothing so that the caller decides.
    bool allowed = false;
    for (const auto& statement : it->second) {
        if (!statement.applies_to(access_key) || !statement.covers_action(normalised_action) ||
            !statement.covers_resource(lowered_bucket, key))
            continue;
        if (statement.effect == "deny") return PolicyDecision::deny;
        allowed = true;
    }
    return allowed ? std::optional(PolicyDecision::allow) : std::nullopt;
}

std::optional<util::Json> BucketPolicyStore::get_policy(std::string_view bucket) const {
    const auto snapshot = current();
    auto it = snapshot->documents.find(util::ascii_lower(bucket));
    if (it == snapshot->documents.end()) return std::nullopt;
    return *it;
}

void BucketPolicyStore::set_policy(std::string_view bucket, const util::Json& policy) {
    std::vector<BucketPolicyStatement> statements = normalize_policy(policy);
    // normalize_policy drops statements without a resource carrying the resource prefix, so a
    // document made only of such statements is refused here.
    if (statements.empty()) throw BucketPolicyError("Policy must include at least one valid statement");
    const std::string name = util::ascii_lower(bucket);

    std::lock_guard lock(update_mutex_);
    // The new snapshot starts as a copy of the current one, so readers keep the old snapshot until
    // publish swaps the pointer.
    auto next = std::make_shared<Snapshot>(*current());
    next->documents[name] = policy;
    next->statements[name] = std::move(statements);
    write_file(next->documents);  // the file first: a failed write changes nothing
    publish(std::move(next));
}

void BucketPolicyStore::delete_policy(std::string_view bucket) {
    const std::string name = util::ascii_lower(bucket);
    std::lock_guard lock(update_mutex_);
    // Deleting a bucket that has no policy still rewrites the file with the same documents.
    auto next = std::make_shared<Snapshot>(*current());
    next->documents.erase(name);
    next->statements.erase(name);
    write_file(next->documents);
    publish(std::move(next));
}

}  // namespace harlix::bucket_policies
