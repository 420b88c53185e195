#pragma once
// The application's settings: read once from the environment (and the caller's overrides) at start.
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace harlix::app {

using Overrides = std::map<std::string, std::string>;  // setting name -> value

// A setting whose value cannot be used (a malformed integer); start-up stops with it.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AppConfig {
    std::filesystem::path storage_root;
    std::int64_t max_upload_size = 0;
    std::int64_t ui_page_size = 0;
    std::string secret_key;
    std::filesystem::path iam_config_path;
    std::filesystem::path bucket_policy_path;
    std::optional<std::string> api_base_url;
    std::string aws_region;
    std::string aws_service;
    bool ui_enforce_bucket_policies = false;
    std::string log_level;
    bool log_to_file = true;
    std::filesystem::path log_path;  // the log file itself: LOG_DIR joined with LOG_FILE
    std::int64_t log_max_bytes = 0;
    std::int64_t log_backup_count = 0;
    std::string ratelimit_default;
    std::string ratelimit_storage_uri;
    bool ratelimit_enabled = true;
    std::string ratelimit_s3_list_buckets;
    std::string ratelimit_s3_bucket;
    std::string ratelimit_s3_object;
    std::string ratelimit_s3_bucket_policy;
    std::string ratelimit_s3_presign;
    std::vector<std::string> cors_origins;
    std::vector<std::string> cors_methods;
    std::vector<std::string> cors_allow_headers;
    std::vector<std::string> cors_expose_headers;
    std::int64_t session_lifetime_days = 0;
    std::int64_t auth_max_attempts = 0;
    std::int64_t auth_lockout_minutes = 0;
    std::int64_t bulk_delete_max_keys = 0;
    std::int64_t secret_ttl_seconds = 0;
    std::int64_t bucket_stats_cache_ttl = 0;
    // Connection time-outs in seconds: the whole request head, an idle kept-alive connection,
    // and each read or write of a body.
    std::int64_t http_header_timeout = 30;
    std::int64_t http_idle_timeout = 75;
    std::int64_t http_io_timeout = 60;
    bool encryption_enabled = false;
    std::filesystem::path encryption_master_key_path;
    bool kms_enabled = false;
    std::filesystem::path kms_keys_path;
    std::string default_encryption_algorithm;
    std::string display_timezone;

    // Builds the record: an override wins over the environment variable of the same name, which
    // wins over the default. Resolves paths, creates the log directory and the directories of the
    // IAM and bucket-policy files, moves legacy files into place and may create the session-key
    // file. Throws ConfigError for a malformed integer and std::filesystem::filesystem_error when a
    // needed directory or file cannot be made.
    static AppConfig from_env(const Overrides& overrides = {});

    // The same with an explicit installation directory (the default storage root is `data` in it).
    static AppConfig from_env_at(const Overrides& overrides, const std::filesystem::path& installation_dir);

    // Configuration issues, each line starting with "CRITICAL:", "WARNING:" or "INFO:". Writes
    // and removes probe files; a failed probe becomes an issue, never an exception.
    std::vector<std::string> validate_and_report() const;

    // The summary block followed by the issues. Never shows the session key.
    void print_startup_summary(std::ostream& out = std::cout) const;

    // The application configuration map, keyed as the application's layers read it.
    util::Json to_app_config() const;
};

// Moves a configuration file that has no setting of its own from its first existing legacy
// location to `active`, unless `active` already exists. Creates the parent of `active`.
void migrate_config_file(const std::filesystem::path& active, const std::vector<std::filesystem::path>& legacy);
inline void _migrate_config_file(const std::filesystem::path& active,
                                 const std::vector<std::filesystem::path>& legacy) {
    migrate_config_file(active, legacy);
}

// Moves `from` to `to`: a rename, or when that fails, a copy (content, permissions and times)
// followed by a best-effort removal of `from`. Throws when the copy fails.
void move_config_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace harlix::app
