/*
 * Builds the application's settings record from the caller's overrides, then the environment, then
 * fixed defaults, using the local Settings reader for every lookup. Along the way from_env_at
 * resolves every path, creates the log directory and the directories of the IAM and bucket-policy
 * files, moves legacy copies of those files out of the storage root, and, when SECRET_KEY is unset
 * or empty, reads or persists a session key under the system config directory. validate_and_report
 * then probes the resulting paths for writability and placement, print_startup_summary prints the
 * record and runs those probes, and to_app_config flattens the record into the JSON map the
 * application's layers read.
 */
#include "app/config.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "app/install_dir.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"

namespace harlix::app {
namespace fs = std::filesystem;

namespace {

// The config and keys directories both sit under storage_root joined with this name.
constexpr const char* kSystemDir = ".harlix.sys";
constexpr const char* kInsecureKeyWarning =
    "Using insecure default SECRET_KEY. A random value has been generated and persisted; "
    "set SECRET_KEY for production";

// Where a setting's value comes from: the caller's overrides first, then the environment.
class Settings {
public:
    // Holds a reference to the overrides map, so a Settings must not outlive the map it was built
    // from.
    explicit Settings(const Overrides& overrides) : overrides_(overrides) {}

    // A present override wins even when its value is empty, and a set but empty environment
    // variable yields "" rather than nullopt; so SECRET_KEY="" counts as given.
    std::optional<std::string> raw(const char* name) const {
        if (auto it = overrides_.find(name); it != overrides_.end()) return it->second;
        if (const char* value = std::getenv(name)) return std::string(value);
        return std::nullopt;
    }

    bool given(const char* name) const { return raw(name).has_value(); }

    std::string text(const char* name, const char* fallback) const { return raw(name).value_or(fallback); }

    // Parses the whole trimmed text or throws; out-of-range is checked first so its message
    // differs from plain garbage. Example: "+42" gives 42, "12abc" stops before 'a' and throws,
    // "99999999999999999999" throws out of range, and blank text throws.
    std::int64_t integer(const char* name, std::int64_t fallback) const {
        auto value = raw(name);
        if (!value) return fallback;
        std::string_view digits = util::trim(*value);
        // std::from_chars rejects a leading '+', so one is stripped; "+-3" keeps it and fails as
        // not an integer.
        if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
        std::int64_t result = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
        if (ec == std::errc::result_out_of_range)
            throw ConfigError("Invalid value for " + std::string(name) + ": '" + *value + "' (integer out of range)");
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
            throw ConfigError("Invalid value for " + std::string(name) + ": '" + *value + "' (expected an integer)");
        return result;
    }

    // An integer above zero (a time-out of zero would close every connection at once).
    std::int64_t positive(const char* name, std::int64_t fallback) const {
        // The fallbacks passed from from_env_at are all above zero, so this throw is reached only
        // for a supplied value, whose raw text the message quotes.
        std::int64_t value = integer(name, fallback);
        if (value <= 0)
            throw ConfigError("Invalid value for " + std::string(name) + ": '" + *raw(name) + "' (expected a number above zero)");
        return value;
    }

    // Case-insensitive, but untrimmed: "TRUE" and "On" are true, while " true", "enabled" or ""
    // are false rather than the fallback.
    bool boolean(const char* name, bool fallback) const {
        auto value = raw(name);
        if (!value) return fallback;
        const std::string lower = util::ascii_lower(*value);
        return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
    }

    // Comma-separated, each item trimmed and blanks dropped; if nothing remains, the fallback list
    // is used. Example: " a.com, ,b.com" gives {"a.com","b.com"}, and ", ," gives the fallback.
    std::vector<std::string> list(const char* name, const char* fallback) const {
        auto items = split_list(text(name, fallback));
        return items.empty() ? split_list(fallback) : items;
    }

    // A setting given as "" resolves to the current working directory, since resolve treats an
    // empty path that way.
    fs::path path(const char* name, const fs::path& fallback) const {
        auto value = raw(name);
        return resolve(value ? fs::path(*value) : fallback);
    }

    // Absolute against the working directory, symbolic links followed; the path need not exist.
    static fs::path resolve(const fs::path& value) {
        fs::path absolute = value.empty() ? fs::current_path() : fs::absolute(value);
        // weakly_canonical follows links in the existing prefix and normalises the rest lexically,
        // so the target may be created later.
        fs::path resolved = fs::weakly_canonical(absolute);
        // Drops a trailing separator so later parent_path() and joins act on the directory itself:
        // "/srv/data/" becomes "/srv/data", while the root "/" has no relative path and stays.
        if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
        return resolved;
    }

private:
    // Each pass takes the text before the next comma; when none is left, substr(0, npos) takes the
    // whole remainder and the loop ends.
    static std::vector<std::string> split_list(std::string_view value) {
        std::vector<std::string> items;
        while (true) {
            const auto comma = value.find(',');
            std::string_view piece = util::trim(value.substr(0, comma));
            if (!piece.empty()) items.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
        return items;
    }

    const Overrides& overrides_;
};

std::string trimmed(const std::string& text) { return std::string(util::trim(text)); }

std::string error_text(int err) { return std::generic_category().message(err); }

// Creates `path` with `data` only if no file of that name exists yet, so that two processes
// starting together end up sharing one key. Returns the key that is on disk afterwards.
std::string create_key_file_once(const fs::path& path, const std::string& key) {
    // The temporary name sits in the target's directory so link() stays on one file system, and
    // its random suffix keeps two starting processes from opening the same temporary.
    const fs::path tmp = path.parent_path() / (path.filename().string() + ".tmp-" + util::random_hex(8));
    {
        util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) throw std::system_error(errno, std::generic_category(), "create " + tmp.string());
        try {
            // open()'s mode is filtered by the umask, so fchmod sets exactly owner read and write.
            if (::fchmod(fd.get(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
            util::write_all(fd.get(), key);
            // Flushed before linking, so the final name never refers to a file whose key has not
            // reached the disk.
            if (::fsync(fd.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
        } catch (...) {
            // The descriptor is closed before the temporary is removed and the error is rethrown.
            fd.reset();
            ::unlink(tmp.c_str());
            throw;
        }
    }
    // link() fails with EEXIST when the name already exists, unlike rename(), so exactly one of
    // two racing processes creates the file; the winner then drops its temporary name.
    if (::link(tmp.c_str(), path.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return key;
    }
    const int err = errno;
    // Another process got there first: its key is returned so both sign sessions alike; if that
    // file is unreadable or blank, this process keeps its own fresh key.
    if (err == EEXIST) {
        ::unlink(tmp.c_str());
        if (auto content = util::read_file(path)) {
            if (auto existing = trimmed(*content); !existing.empty()) return existing;
        }
        return key;
    }
    // A file system without hard links: a plain rename still persists the key.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // errno is saved first because unlink() below may overwrite it.
        const int rename_err = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(rename_err, std::generic_category(), "rename " + path.string());
    }
    return key;
}

// The session-signing key when SECRET_KEY is unset or empty: the persisted key file, else a
// fresh random key that is written there for the other process and later starts.
std::string session_key_from_file(const fs::path& config_dir, bool warn) {
    const fs::path key_file = config_dir / ".secret";
    bool empty_file = false;
    if (auto content = util::read_file(key_file)) {
        // Trimmed, so a trailing newline from an edited file is not part of the key.
        if (auto key = trimmed(*content); !key.empty()) return key;
        // An empty key would make sealed sessions forgeable; replace it.
        empty_file = true;
    }
    // 32 random bytes, base64url-encoded, give a 43-character key.
    std::string key = util::base64url_encode(util::random_bytes(32));
    // Warns only when SECRET_KEY is absent; a SECRET_KEY set to "" also lands here but silently.
    if (warn) std::cerr << kInsecureKeyWarning << std::endl;
    try {
        fs::create_directories(config_dir);
        // A blank file already exists, so create-once linking would hit EEXIST and hand back the
        // blank content; the file is overwritten in place instead.
        if (empty_file) {
            util::atomic_write_file(key_file, key, {.mode = 0600, .durable = true});
            return key;
        }
        return create_key_file_once(key_file, key);
    } catch (const std::system_error&) {
        // Kept for this process only; console sessions will not survive a restart.
        return key;
    }
}

// Creates the directory of a configuration file and, when its setting was not given, moves the
// legacy file from the storage root into place.
void prepare_config_file(const fs::path& active, const fs::path& legacy, bool setting_given) {
    // The parent directory is created even for an explicitly configured path.
    fs::create_directories(active.parent_path());
    if (setting_given) return;
    // An existing active file is never overwritten by a legacy one.
    if (!fs::exists(active) && fs::exists(legacy)) move_config_file(legacy, active);
}

bool looks_temporary(const fs::path& path) {
    // A case-insensitive substring test, so "/var/tmp/x" and "/tmpfiles" both count as temporary.
    const std::string lower = util::ascii_lower(path.string());
    return lower.find("/tmp") != std::string::npos || lower.find("\\temp") != std::string::npos ||
           lower.find("appdata\\local\\temp") != std::string::npos;
}

// True when `path` is `root` or below it, compared component by component.
bool is_within(const fs::path& path, const fs::path& root) {
    // Comparing components avoids string-prefix mistakes: "/srv/database" is not within
    // "/srv/data", while "/srv/data/iam.json" is within "/srv/data/" once the trailing empty
    // element is skipped.
    auto next = [](fs::path::const_iterator it, fs::path::const_iterator end) {
        while (it != end && it->empty()) ++it;  // the empty element of a trailing separator
        return it;
    };
    auto p = next(path.begin(), path.end());
    auto r = next(root.begin(), root.end());
    while (r != root.end()) {
        if (p == path.end() || *p != *r) return false;
        p = next(++p, path.end());
        r = next(++r, root.end());
    }
    return true;
}

// Creates and removes an empty file in `dir`; the operating system's error text on failure.
std::optional<std::string> probe_writable(const fs::path& dir) {
    const fs::path probe = dir / ".write_test";
    // Opened without O_TRUNC; an existing file of this name is simply removed afterwards.
    util::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return error_text(errno);
    fd.reset();
    // A directory that allows creating but not deleting is also reported as a failure.
    if (::unlink(probe.c_str()) != 0) return error_text(errno);
    return std::nullopt;
}

void copy_times(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + from.string());
    // Access time first, then modification time, the order utimensat expects.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "utimensat " + to.string());
}

}  // namespace

void move_config_file(const fs::path& from, const fs::path& to) {
    // rename() fails across file systems, and any failure here falls through to copying.
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    // Across file systems: copy beside the target and rename it into place, so that a failed
    // copy never leaves a truncated file that a later start would take for the real one.
    const fs::path tmp = to.parent_path() / ("." + to.filename().string() + ".tmp-" + util::random_hex(8));
    try {
        fs::copy_file(from, tmp);
        fs::permissions(tmp, fs::status(from).permissions());
        copy_times(from, tmp);
        // fs::rename replaces any file already at the target.
        fs::rename(tmp, to);
    } catch (...) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw;
    }
    // The source is removed only once the target is complete; a failed removal is ignored, and
    // callers check that the active file exists before moving, so a leftover source never replaces
    // it.
    std::error_code ignored;
    fs::remove(from, ignored);
}

void migrate_config_file(const fs::path& active, const std::vector<fs::path>& legacy) {
    fs::create_directories(active.parent_path());
    if (fs::exists(active)) return;
    // The first existing candidate wins, so the order of `legacy` sets the priority.
    for (const auto& candidate : legacy) {
        if (fs::exists(candidate)) {
            move_config_file(candidate, active);
            return;
        }
    }
}

AppConfig AppConfig::from_env(const Overrides& overrides) { return from_env_at(overrides, installation_directory()); }

AppConfig AppConfig::from_env_at(const Overrides& overrides, const fs::path& installation_dir) {
    const Settings s(overrides);
    AppConfig c;
    // The storage root is read first because the config and keys directories and several defaults
    // derive from it.
    c.storage_root = s.path("STORAGE_ROOT", installation_dir / "data");
    const fs::path config_dir = c.storage_root / kSystemDir / "config";
    const fs::path keys_dir = c.storage_root / kSystemDir / "keys";

    // Default 1 GiB, 1073741824 bytes; to_app_config exports it as MAX_CONTENT_LENGTH.
    c.max_upload_size = s.integer("MAX_UPLOAD_SIZE", 1024LL * 1024 * 1024);
    c.ui_page_size = s.integer("UI_PAGE_SIZE", 100);
    c.auth_max_attempts = s.integer("AUTH_MAX_ATTEMPTS", 5);
    c.auth_lockout_minutes = s.integer("AUTH_LOCKOUT_MINUTES", 15);
    c.bulk_delete_max_keys = s.integer("BULK_DELETE_MAX_KEYS", 500);
    c.secret_ttl_seconds = s.integer("SECRET_TTL_SECONDS", 300);

    const auto secret = s.raw("SECRET_KEY");
    // An empty SECRET_KEY is treated like an unset one, except that no warning is printed.
    c.secret_key = (secret && !secret->empty()) ? *secret : session_key_from_file(config_dir, !secret.has_value());

    c.iam_config_path = s.path("IAM_CONFIG", config_dir / "iam.json");
    // The legacy file in the storage root is moved only when IAM_CONFIG was not supplied, so an
    // explicit path never pulls it in.
    prepare_config_file(c.iam_config_path, c.storage_root / "iam.json", s.given("IAM_CONFIG"));
    c.bucket_policy_path = s.path("BUCKET_POLICY_PATH", config_dir / "bucket_policies.json");
    prepare_config_file(c.bucket_policy_path, c.storage_root / "bucket_policies.json", s.given("BUCKET_POLICY_PATH"));

    // An empty API_BASE_URL leaves the field empty, and to_app_config writes it as null.
    if (auto url = s.raw("API_BASE_URL"); url && !url->empty()) c.api_base_url = *url;
    c.aws_region = s.text("AWS_REGION", "us-east-1");
    c.aws_service = s.text("AWS_SERVICE", "s3");
    c.ui_enforce_bucket_policies = s.boolean("UI_ENFORCE_BUCKET_POLICIES", false);
    // Upper-cased, so "debug" becomes "DEBUG".
    c.log_level = util::ascii_upper(s.text("LOG_LEVEL", "INFO"));
    c.log_to_file = s.boolean("LOG_TO_FILE", true);
    // By default a sibling of the storage root: "/opt/h/data" gives "/opt/h/logs". It is created
    // even when LOG_TO_FILE is off.
    const fs::path log_dir = s.path("LOG_DIR", c.storage_root.parent_path() / "logs");
    fs::create_directories(log_dir);
    // LOG_FILE is joined without resolving; an absolute LOG_FILE replaces the directory entirely
    // under path's operator/.
    c.log_path = log_dir / s.text("LOG_FILE", "app.log");
    c.log_max_bytes = s.integer("LOG_MAX_BYTES", 5LL * 1024 * 1024);
    c.log_backup_count = s.integer("LOG_BACKUP_COUNT", 3);

    c.ratelimit_default = s.text("RATE_LIMIT_DEFAULT", "200 per minute");
    c.ratelimit_storage_uri = s.text("RATE_LIMIT_STORAGE_URI", "memory://");
    c.ratelimit_enabled = s.boolean("RATE_LIMIT_ENABLED", true);
    c.ratelimit_s3_list_buckets = s.text("RATE_LIMIT_S3_LIST_BUCKETS", "60 per minute");
    c.ratelimit_s3_bucket = s.text("RATE_LIMIT_S3_BUCKET", "120 per minute");
    c.ratelimit_s3_object = s.text("RATE_LIMIT_S3_OBJECT", "240 per minute");
    c.ratelimit_s3_bucket_policy = s.text("RATE_LIMIT_S3_BUCKET_POLICY", "30 per minute");
    c.ratelimit_s3_presign = s.text("RATE_LIMIT_S3_PRESIGN", "45 per minute");

    c.cors_origins = s.list("CORS_ORIGINS", "*");
    c.cors_methods = s.list("CORS_METHODS", "GET,PUT,POST,DELETE,OPTIONS,HEAD");
    c.cors_allow_headers = s.list("CORS_ALLOW_HEADERS", "*");
    c.cors_expose_headers = s.list("CORS_EXPOSE_HEADERS", "*");
    c.session_lifetime_days = s.integer("SESSION_LIFETIME_DAYS", 30);
    c.bucket_stats_cache_ttl = s.integer("BUCKET_STATS_CACHE_TTL", 60);
    // Time-outs must be above zero; zero or a negative value throws ConfigError.
    c.http_header_timeout = s.positive("HTTP_HEADER_TIMEOUT", 30);
    c.http_idle_timeout = s.positive("HTTP_IDLE_TIMEOUT", 75);
    c.http_io_timeout = s.positive("HTTP_IO_TIMEOUT", 60);

    c.encryption_enabled = s.boolean("ENCRYPTION_ENABLED", false);
    // The key paths default under the storage root's keys directory, and are created neither here
    // nor in the config directory.
    c.encryption_master_key_path = s.path("ENCRYPTION_MASTER_KEY_PATH", keys_dir / "master.key");
    c.kms_enabled = s.boolean("KMS_ENABLED", false);
    c.kms_keys_path = s.path("KMS_KEYS_PATH", keys_dir / "kms_keys.json");
    c.default_encryption_algorithm = s.text("DEFAULT_ENCRYPTION_ALGORITHM", "AES256");
    c.display_timezone = s.text("DISPLAY_TIMEZONE", "UTC");
    return c;
}

std::vector<std::string> AppConfig::validate_and_report() const {
    std::vector<std::string> issues;
    const std::string root = storage_root.string();

    if (auto error = probe_writable(storage_root))
        issues.push_back("CRITICAL: STORAGE_ROOT '" + root + "' is not writable: " + *error);
    if (looks_temporary(storage_root))
        issues.push_back("WARNING: STORAGE_ROOT '" + root +
                         "' appears to be a temporary directory. Data may be lost on reboot!");
    // Both paths were resolved in from_env_at, so links and "." or ".." parts do not affect this
    // comparison.
    if (!is_within(iam_config_path, storage_root))
        issues.push_back("WARNING: IAM_CONFIG '" + iam_config_path.string() + "' is outside STORAGE_ROOT '" + root +
                         "'. Consider setting IAM_CONFIG explicitly or ensuring paths are aligned.");
    if (!is_within(bucket_policy_path, storage_root))
        issues.push_back("WARNING: BUCKET_POLICY_PATH '" + bucket_policy_path.string() +
                         "' is outside STORAGE_ROOT '" + root +
                         "'. Consider setting BUCKET_POLICY_PATH explicitly.");

    const fs::path log_dir = log_path.parent_path();
    std::error_code ec;
    // The error-code overload does not throw; a creation failure is reported in place of the probe
    // result.
    fs::create_directories(log_dir, ec);
    std::optional<std::string> log_error = ec ? std::optional(ec.message()) : probe_writable(log_dir);
    if (log_error)
        issues.push_back("WARNING: Log directory '" + log_dir.string() + "' is not writable: " + *log_error);
    if (looks_temporary(log_path))
        issues.push_back("WARNING: LOG_DIR '" + log_dir.string() +
                         "' appears to be a temporary directory. Logs may be lost on reboot!");

    if (encryption_enabled && !is_within(encryption_master_key_path, storage_root))
        issues.push_back("WARNING: ENCRYPTION_MASTER_KEY_PATH '" + encryption_master_key_path.string() +
                         "' is outside STORAGE_ROOT. Ensure proper backup procedures.");
    if (kms_enabled && !is_within(kms_keys_path, storage_root))
        issues.push_back("WARNING: KMS_KEYS_PATH '" + kms_keys_path.string() +
                         "' is outside STORAGE_ROOT. Ensure proper backup procedures.");
    // One INFO line, however many times "*" appears.
    for (const auto& origin : cors_origins) {
        if (origin == "*") {
            issues.push_back(
                "INFO: CORS_ORIGINS is set to '*'. Consider restricting to specific domains in production.");
            break;
        }
    }
    return issues;
}

void AppConfig::print_startup_summary(std::ostream& out) const {
    const std::string rule(60, '=');
    auto line = [&out](std::string label, const std::string& value) {
        // Pads each label to 18 columns: "STORAGE_ROOT:" (13 characters) gets five spaces, and a
        // longer label is printed whole with no gap.
        label.resize(std::max<std::size_t>(label.size(), 18), ' ');
        out << "  " << label << value << '\n';
    };
    out << '\n' << rule << '\n' << "Harlix Configuration Summary\n" << rule << '\n';
    line("STORAGE_ROOT:", storage_root.string());
    line("IAM_CONFIG:", iam_config_path.string());
    line("BUCKET_POLICY:", bucket_policy_path.string());
    line("LOG_PATH:", log_path.string());
    if (api_base_url) line("API_BASE_URL:", *api_base_url);
    if (encryption_enabled) line("ENCRYPTION:", "Enabled (Master key: " + encryption_master_key_path.string() + ")");
    if (kms_enabled) line("KMS:", "Enabled (Keys: " + kms_keys_path.string() + ")");
    out << rule << '\n';

    // Running the validation here writes and removes probe files, so printing the summary touches
    // the file system.
    const auto issues = validate_and_report();
    if (!issues.empty()) {
        out << "\nConfiguration Issues Detected:\n";
        for (const auto& issue : issues) out << "  \u2022 " << issue << '\n';
        out << '\n';
    } else {
        out << "  \u2713 Configuration validated successfully\n\n";
    }
    out.flush();
}

// Some keys differ from the setting names: MAX_CONTENT_LENGTH, RATELIMIT_DEFAULT and
// RATELIMIT_STORAGE_URI, and LOG_FILE holds the full log path; unlike the summary, this map
// carries SECRET_KEY.
util::Json AppConfig::to_app_config() const {
    util::Json m = util::Json::object();
    m["STORAGE_ROOT"] = storage_root.string();
    m["MAX_CONTENT_LENGTH"] = max_upload_size;
    m["UI_PAGE_SIZE"] = ui_page_size;
    m["AUTH_MAX_ATTEMPTS"] = auth_max_attempts;
    m["AUTH_LOCKOUT_MINUTES"] = auth_lockout_minutes;
    m["BULK_DELETE_MAX_KEYS"] = bulk_delete_max_keys;
    m["SECRET_TTL_SECONDS"] = secret_ttl_seconds;
    m["SECRET_KEY"] = secret_key;
    m["IAM_CONFIG"] = iam_config_path.string();
    m["BUCKET_POLICY_PATH"] = bucket_policy_path.string();
    m["API_BASE_URL"] = api_base_url ? util::Json(*api_base_url) : util::Json(nullptr);
    m["AWS_REGION"] = aws_region;
    m["AWS_SERVICE"] = aws_service;
    m["UI_ENFORCE_BUCKET_POLICIES"] = ui_enforce_bucket_policies;
    m["LOG_LEVEL"] = log_level;
    m["LOG_TO_FILE"] = log_to_file;
    m["LOG_FILE"] = log_path.string();
    m["LOG_MAX_BYTES"] = log_max_bytes;
    m["LOG_BACKUP_COUNT"] = log_backup_count;
    m["RATELIMIT_DEFAULT"] = ratelimit_default;
    m["RATELIMIT_STORAGE_URI"] = ratelimit_storage_uri;
    m["RATE_LIMIT_ENABLED"] = ratelimit_enabled;
    m["RATE_LIMIT_S3_LIST_BUCKETS"] = ratelimit_s3_list_buckets;
    m["RATE_LIMIT_S3_BUCKET"] = ratelimit_s3_bucket;
    m["RATE_LIMIT_S3_OBJECT"] = ratelimit_s3_object;
    m["RATE_LIMIT_S3_BUCKET_POLICY"] = ratelimit_s3_bucket_policy;
    m["RATE_LIMIT_S3_PRESIGN"] = ratelimit_s3_presign;
    m["HTTP_HEADER_TIMEOUT"] = http_header_timeout;
    m["HTTP_IDLE_TIMEOUT"] = http_idle_timeout;
    m["HTTP_IO_TIMEOUT"] = http_io_timeout;
    m["CORS_ORIGINS"] = cors_origins;
    m["CORS_METHODS"] = cors_methods;
    m["CORS_ALLOW_HEADERS"] = cors_allow_headers;
    m["CORS_EXPOSE_HEADERS"] = cors_expose_headers;
    m["SESSION_LIFETIME_DAYS"] = session_lifetime_days;
    m["BUCKET_STATS_CACHE_TTL"] = bucket_stats_cache_ttl;
    m["ENCRYPTION_ENABLED"] = encryption_enabled;
    m["ENCRYPTION_MASTER_KEY_PATH"] = encryption_master_key_path.string();
    m["KMS_ENABLED"] = kms_enabled;
    m["KMS_KEYS_PATH"] = kms_keys_path.string();
    m["DEFAULT_ENCRYPTION_ALGORITHM"] = default_encryption_algorithm;
    m["DISPLAY_TIMEZONE"] = display_timezone;
    return m;
}

}  // namespace harlix::app
