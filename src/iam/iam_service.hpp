#pragma once
// The system's users: credentials with a failed-login lockout, authorisation of actions on
// buckets, and the user management behind the console. All state comes from one JSON file
// that is re-read whenever its modification time moves on.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iam/errors.hpp"
#include "iam/iam_document.hpp"
#include "iam/lockout.hpp"
#include "iam/principal.hpp"
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace harlix::iam {

enum class LogLevel { debug, info, warning, error, critical };
// Where the service sends its log lines until it is wired to the application log.
using LogHook = std::function<void(LogLevel, const std::string&)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The first administrator, used only when the IAM file does not exist yet. Values are the
// ADMIN_ACCESS_KEY / ADMIN_SECRET_KEY settings as read by the caller; a missing or blank value
// is generated.
struct FirstRunAdmin {
    std::optional<std::string> access_key;
    std::optional<std::string> secret_key;
};

struct UserSummary {
    std::string access_key;
    std::string display_name;
    std::vector<Policy> policies;  // actions come out sorted
};

struct NewUser {
    std::string display_name;              // empty: the access key
    util::Json policies = nullptr;         // list of policy objects; null or empty: the default
    std::optional<std::string> access_key;  // absent or empty: generated
    std::optional<std::string> secret_key;  // absent or empty: generated
};

struct CreatedUser {
    std::string access_key;
    std::string secret_key;
};

struct ConfigSummary {
    std::string path;
    std::size_t user_count = 0;
    std::vector<std::string> allowed_actions;  // sorted
};

class IamService {
public:
    // Creates the file's directories and, when the file does not exist, the first-run document
    // (mode 0600, created exclusively); then loads it. Throws IamError when it cannot be loaded.
    explicit IamService(std::filesystem::path config_path, int auth_max_attempts = 5,
                        int auth_lockout_minutes = 15, FirstRunAdmin admin = {}, LogHook log = {},
                        Clock clock = {});

    IamService(const IamService&) = delete;
    IamService& operator=(const IamService&) = delete;

    // Checks a credential pair (both trimmed) and applies the failed-login lockout.
    Principal authenticate(std::string_view access_key, std::string_view secret_key);

    // Lookups for signature verification: no trimming, no lockout.
    Principal principal_for_key(std::string_view access_key);  // IamError "Unknown access key"
    std::string secret_for_key(std::string_view access_key);   // IamError "Unknown access key"
    std::optional<Principal> get_principal(std::string_view access_key);
    std::optional<std::string> get_secret_key(std::string_view access_key);
    // Both at once, from one look at the file: a signed request needs the secret to check the
    // signature and the principal to act as.
    struct Credentials {
        std::string secret_key;
        Principal principal;
    };
    std::optional<Credentials> get_credentials(std::string_view access_key);

    // Throws IamError when `principal` may not perform `action` on `bucket` (absent or empty:
    // a request that names no bucket, which only grants on "*" allow).
    static void authorize(const Principal& principal, std::optional<std::string_view> bucket,
                          std::string_view action);
    // The names, in the given order and spelling, on which the principal may `list`.
    static std::vector<std::string> buckets_for_principal(const Principal& principal,
                                                          const std::vector<std::string>& buckets);

    std::vector<UserSummary> list_users() const;
    CreatedUser create_user(const NewUser& user);
    std::string rotate_secret(std::string_view access_key);  // the new secret key
    void update_user(std::string_view access_key, std::string_view display_name);
    void delete_user(std::string_view access_key);
    void update_user_policies(std::string_view access_key, const util::Json& policies);

    ConfigSummary config_summary() const;
    // {"users": [...]} as in the file; secrets replaced by ten bullets when masked.
    util::Json export_config(bool mask_secrets = true) const;

    const std::filesystem::path& config_path() const { return path_; }

private:
    void write_first_run_document(const FirstRunAdmin& admin);
    void load();
    // Takes the lock, with the users loaded again if the file changed. The file's time is looked
    // at before the lock: every request looks, and requests should not queue for one another's
    // system calls.
    std::unique_lock<std::mutex> lock_current();
    void save_and_reload(util::Json users);
    util::Json& find_user_object(util::Json& users, std::string_view access_key) const;

    std::filesystem::path path_;
    LogHook log_;
    Clock clock_;

    mutable std::mutex mutex_;
    UsersTable table_;
    util::Json document_;  // the users array as last loaded
    std::optional<std::filesystem::file_time_type> loaded_mtime_;
    FailedAttempts attempts_;
};

}  // namespace harlix::iam
