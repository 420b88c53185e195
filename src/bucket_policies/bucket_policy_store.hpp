#pragma once
// Per-bucket policies in a subset of the AWS bucket-policy language, kept in one JSON file
// shared by both server processes and re-read when its modification time changes.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bucket_policies/errors.hpp"
#include "bucket_policies/statement.hpp"
#include "util/json.hpp"

namespace harlix::bucket_policies {

enum class PolicyDecision { allow, deny };

// "allow" or "deny".
std::string_view decision_name(PolicyDecision decision);

class BucketPolicyStore {
public:
    // Creates the file's directories and an empty policy file when there is none, then loads
    // it. Throws BucketPolicyError when the file cannot be loaded.
    explicit BucketPolicyStore(std::filesystem::path policy_path);

    BucketPolicyStore(const BucketPolicyStore&) = delete;
    BucketPolicyStore& operator=(const BucketPolicyStore&) = delete;

    // Re-reads the file when its modification time differs from the one of the last successful
    // load. A failed load keeps the policies in force and throws BucketPolicyError (again at
    // every call until the file is repaired).
    void maybe_reload();

    // The decision of the bucket's own policy for a request: deny wins over allow; nothing when
    // no statement matches or the bucket has no policy. `access_key` absent: an anonymous
    // request. `object_key` absent or empty: a bucket-level request. `action` is normalised
    // like a policy's actions.
    std::optional<PolicyDecision> evaluate(std::optional<std::string_view> access_key, std::string_view bucket,
                                           std::optional<std::string_view> object_key,
                                           std::string_view action) const;

    // The document as it was given, or nothing.
    std::optional<util::Json> get_policy(std::string_view bucket) const;
    // Refuses (BucketPolicyError) a document without a usable statement or of the wrong shape;
    // then stores it and rewrites the file. A refused document changes nothing.
    void set_policy(std::string_view bucket, const util::Json& policy);
    // Forgets the bucket's policy (if any) and rewrites the file.
    void delete_policy(std::string_view bucket);

    const std::filesystem::path& policy_path() const { return path_; }

private:
    struct Snapshot {
        util::Json documents = util::Json::object();  // lowercased bucket -> document, file order
        std::unordered_map<std::string, std::vector<BucketPolicyStatement>> statements;
    };

    std::shared_ptr<const Snapshot> current() const;
    void publish(std::shared_ptr<const Snapshot> next);
    std::shared_ptr<const Snapshot> load_file() const;
    void write_file(const util::Json& documents) const;

    std::filesystem::path path_;
    // Serialises the operations that replace the policies (set, delete, reload).
    std::mutex update_mutex_;
    std::optional<std::filesystem::file_time_type> loaded_mtime_;
    // Evaluation takes the current snapshot and works on it without holding any lock, so it
    // sees either the old or the new policies as a whole.
    mutable std::mutex snapshot_mutex_;
    std::shared_ptr<const Snapshot> snapshot_;
};

}  // namespace harlix::bucket_policies
