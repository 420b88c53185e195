/*
 * Keeps the IAM file's users in memory behind one mutex and answers authentication, authorisation
 * and user management from them. Readers go through lock_current, which reloads whenever the
 * file's modification time differs from the one seen at the last load. Writers copy document_,
 * change the copy, write it through save_and_reload and load it back from disk, so table_ and
 * document_ are replaced together from one read of the file. The constructor writes a first-run
 * document through create_exclusive only when no file exists, then loads. Failed logins are
 * counted per access key in attempts_, timed by clock_.
 */
#include "iam/iam_service.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "iam/actions.hpp"
#include "util/encoding.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"

namespace harlix::iam {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kOwnerOnly = 0600;
// Ten U+2022 bullets.
constexpr std::string_view kMaskedSecret =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// at throws when the member is missing and get_ref when it is not a string; entries in document_
// are built by user_object, so both hold.
const std::string& access_key_of(const util::Json& user) {
    return user.at("access_key").get_ref<const std::string&>();
}

std::string generate_access_key() { return util::random_hex(8); }
std::string generate_secret_key() { return util::base64url_encode(util::random_bytes(24)); }

Principal principal_of(const UserRecord& user) {
    return Principal{user.access_key, user.display_name, user.policies};
}

// A policy counts when its bucket is "*" or equals the given, already lowercased bucket. "iam:*"
// grants each iam: action, such as "iam:rotate_key", but no bucket action.
bool allows(const Principal& principal, const std::string& bucket, const std::string& action) {
    const bool iam_action = action.starts_with("iam:");
    for (const auto& policy : principal.policies) {
        if (policy.bucket != "*" && policy.bucket != bucket) continue;
        if (policy.actions.contains(action)) return true;
        if (iam_action && policy.actions.contains("iam:*")) return true;
    }
    return false;
}

// The mode is set on the descriptor so the file ends up 0600 whatever the umask; fsync makes the
// content durable before it is linked into place.
void write_file_exclusive(int fd, std::string_view data) {
    if (::fchmod(fd, kOwnerOnly) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
    util::write_all(fd, data);
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
}

// Creates `path` holding `data`, readable by the owner only, unless it already exists
// (returns false then). The content is written to a private temporary file first and linked
// into place, so a process starting beside this one never reads a half-written file.
bool create_exclusive(const fs::path& path, std::string_view data) {
    // The temporary file sits in the same directory because link cannot cross file systems; the
    // random suffix keeps two starting processes apart.
    const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".new-" + util::random_hex(8));
    {
        util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly));
        if (!fd) throw std::system_error(errno, std::generic_category(), "create " + tmp.string());
        try {
            write_file_exclusive(fd.get(), data);
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
    }
    // link fails with EEXIST rather than replacing an existing target, which makes creation
    // exclusive; errno is saved before unlink can change it.
    const int linked = ::link(tmp.c_str(), path.c_str());
    const int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked == 0) {
        util::fsync_directory(path.parent_path());
        return true;
    }
    if (link_errno == EEXIST) return false;
    // Only errors meaning hard links are not available here fall through to creating the file
    // directly; any other error is raised.
    if (link_errno != EPERM && link_errno != ENOTSUP && link_errno != EOPNOTSUPP && link_errno != EMLINK)
        throw std::system_error(link_errno, std::generic_category(), "link " + path.string());

    // A file system without hard links: create the file itself exclusively.
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly));
    if (!fd) {
        if (errno == EEXIST) return false;
        throw std::system_error(errno, std::generic_category(), "create " + path.string());
    }
    write_file_exclusive(fd.get(), data);
    return true;
}

}  // namespace

IamService::IamService(fs::path config_path, int auth_max_attempts, int auth_lockout_minutes,
                       FirstRunAdmin admin, LogHook log, Clock clock)
    : path_(std::move(config_path)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      document_(util::Json::array()),
      attempts_(auth_max_attempts, std::chrono::minutes(auth_lockout_minutes)) {
    std::error_code ec;
    if (path_.has_parent_path()) {
        fs::create_directories(path_.parent_path(), ec);
        if (ec) throw IamError("Cannot save IAM config: " + ec.message());
    }
    // When exists itself fails (ec set), first-run creation is skipped and load reports the
    // problem.
    if (!fs::exists(path_, ec) && !ec) write_first_run_document(admin);
    std::lock_guard lock(mutex_);
    load();
}

void IamService::write_first_run_document(const FirstRunAdmin& admin) {
    bool generated = false;
    // A blank or whitespace-only value is generated instead, and generated notes that at least one
    // key was generated so the notice below is logged.
    auto pick = [&generated](const std::optional<std::string>& given, std::string (*generate)()) {
        std::string value = given ? std::string(util::trim(*given)) : std::string();
        if (value.empty()) {
            value = generate();
            generated = true;
        }
        return value;
    };
    const std::string access_key = pick(admin.access_key, generate_access_key);
    const std::string secret_key = pick(admin.secret_key, generate_secret_key);

    util::Json actions = util::Json::array();
    // The first administrator gets every allowed action, "iam:*" included, on every bucket.
    for (auto action : ALLOWED_ACTIONS) actions.push_back(action);
    util::Json policies = util::Json::array({util::Json::object({{"bucket", "*"}, {"actions", actions}})});
    util::Json root = util::Json::object();
    root["users"] = util::Json::array({user_object(access_key, secret_key, "Local Admin", std::move(policies))});

    bool created = false;
    try {
        created = create_exclusive(path_, util::to_config_json(root));
    } catch (const std::system_error& e) {
        throw IamError(std::string("Cannot save IAM config: ") + e.what());
    }
    // The secret stays in the file (owner-only); the notice only says where to find it.
    if (created && generated && log_) {
        log_(LogLevel::warning, "Created the first administrator account with access key " + access_key +
                                    "; its secret key is in " + path_.string() +
                                    " (readable only by the server's user)");
    }
}

void IamService::load() {
    std::error_code ec;
    auto mtime = fs::last_write_time(path_, ec);
    // The time is read before the contents, so a change landing between the two leaves a newer
    // time on disk and the next check reloads; a failed read keeps the previous value.
    if (!ec) loaded_mtime_ = mtime;

    std::string text;
    try {
        text = util::read_file_or_throw(path_);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory)
            throw IamError("IAM config not found: " + path_.string());
        if (e.code() == std::errc::permission_denied)
            throw IamError(std::string("Cannot read IAM config (permission denied): ") + e.what());
        throw IamError(std::string("Failed to load IAM config: ") + e.what());
    }
    util::Json root;
    try {
        root = util::parse_json(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw IamError(std::string("Corrupted IAM config (invalid JSON): ") + e.what());
    }
    ParsedIamDocument parsed = parse_iam_document(root);
    // Checked here rather than in parse_iam_document; a throw leaves table_ and document_ as they
    // were.
    if (parsed.table.size() == 0) throw IamError("IAM configuration contains no users");
    table_ = std::move(parsed.table);
    document_ = std::move(parsed.users);
}

std::unique_lock<std::mutex> IamService::lock_current() {
    std::error_code ec;
    const auto seen = fs::last_write_time(path_, ec);
    std::unique_lock lock(mutex_);
    if (ec) return lock;  // cannot be examined: keep the users we have
    // Any other time, earlier ones too: a file put back from a backup with its old time (cp -p,
    // a restored snapshot) must take effect, or keys removed by that restore would stay valid.
    if (!loaded_mtime_ || seen != *loaded_mtime_) load();
    return lock;
}

void IamService::save_and_reload(util::Json users) {
    util::Json root = util::Json::object();
    root["users"] = std::move(users);
    // A write failure becomes IamError before load runs, so table_ and document_ are unchanged; on
    // success load also records the new time, so the next lock_current does not read the file
    // again.
    try {
        util::atomic_write_file(path_, util::to_config_json(root), util::AtomicWriteOptions{.mode = kOwnerOnly});
    } catch (const std::system_error& e) {
        throw IamError(std::string("Cannot save IAM config: ") + e.what());
    }
    load();
}

util::Json& IamService::find_user_object(util::Json& users, std::string_view access_key) const {
    for (auto& user : users) {
        // The first match wins; with a key listed twice only the first object is changed.
        if (access_key_of(user) == access_key) return user;
    }
    throw IamError("User not found");
}

Principal IamService::authenticate(std::string_view access_key, std::string_view secret_key) {
    const auto lock = lock_current();
    const std::string key(util::trim(access_key));
    const std::string_view secret = util::trim(secret_key);
    // Blank input is refused before the lockout is consulted and records no failed attempt.
    if (key.empty() || secret.empty()) throw IamError("Missing access credentials");

    const auto now = clock_();
    // A locked key is refused without looking at the secret, even a correct one.
    if (attempts_.is_locked(key, now)) {
        throw IamError("Access temporarily locked. Try again in " +
                       std::to_string(attempts_.seconds_until_unlock(key, now)) + " seconds.");
    }
    const UserRecord* user = table_.find(key);
    // An unknown key and a wrong secret give the same message, and both record a failure against
    // the key given, so unknown keys can be locked as well.
    if (user == nullptr || !util::constant_time_equals(user->secret_key, secret)) {
        attempts_.record_failure(key, now);
        throw IamError("Invalid credentials");
    }
    attempts_.clear(key);
    return principal_of(*user);
}

Principal IamService::principal_for_key(std::string_view access_key) {
    auto principal = get_principal(access_key);
    if (!principal) throw IamError("Unknown access key");
    return std::move(*principal);
}

std::string IamService::secret_for_key(std::string_view access_key) {
    auto secret = get_secret_key(access_key);
    if (!secret) throw IamError("Unknown access key");
    return std::move(*secret);
}

std::optional<Principal> IamService::get_principal(std::string_view access_key) {
    const auto lock = lock_current();
    const UserRecord* user = table_.find(access_key);
    if (user == nullptr) return std::nullopt;
    return principal_of(*user);
}

std::optional<std::string> IamService::get_secret_key(std::string_view access_key) {
    const auto lock = lock_current();
    const UserRecord* user = table_.find(access_key);
    if (user == nullptr) return std::nullopt;
    return user->secret_key;
}

std::optional<IamService::Credentials> IamService::get_credentials(std::string_view access_key) {
    const auto lock = lock_current();
    const UserRecord* user = table_.find(access_key);
    if (user == nullptr) return std::nullopt;
    return Credentials{user->secret_key, principal_of(*user)};
}

void IamService::authorize(const Principal& principal, std::optional<std::string_view> bucket,
                           std::string_view action) {
    // Unknown spellings normalise to empty and are refused here; "*" is refused too, since it is
    // not in ALLOWED_ACTIONS.
    const std::string canonical = normalize_action(action);
    if (!is_allowed_action(canonical)) throw IamError("Unknown action '" + canonical + "'");
    const std::string bucket_name = bucket && !bucket->empty() ? std::string(*bucket) : std::string("*");
    // Only the comparison uses the lowercased name, matching the lowercased policy buckets, so
    // "Photos" meets a "photos" grant; the message shows the bucket as given.
    if (!allows(principal, util::ascii_lower(bucket_name), canonical))
        throw IamError("Access denied for action '" + canonical + "' on bucket '" + bucket_name + "'");
}

std::vector<std::string> IamService::buckets_for_principal(const Principal& principal,
                                                           const std::vector<std::string>& buckets) {
    std::vector<std::string> visible;
    for (const auto& name : buckets) {
        // An empty name is checked as "*", so it is listed only through a grant on every bucket.
        if (allows(principal, name.empty() ? std::string("*") : util::ascii_lower(name), "list"))
            visible.push_back(name);
    }
    return visible;
}

std::vector<UserSummary> IamService::list_users() const {
    std::lock_guard lock(mutex_);
    std::vector<UserSummary> summaries;
    summaries.reserve(table_.size());
    for (const auto& user : table_.users()) summaries.push_back({user.access_key, user.display_name, user.policies});
    return summaries;
}

CreatedUser IamService::create_user(const NewUser& request) {
    // Writers take the plain lock, not lock_current, so they start from document_ as last loaded
    // even if the file has changed since.
    std::lock_guard lock(mutex_);
    // The key is trimmed only after the emptiness test, so "  " is not generated but trims to
    // empty and is refused below.
    std::string access_key = request.access_key && !request.access_key->empty()
                                 ? std::string(util::trim(*request.access_key))
                                 : generate_access_key();
    if (access_key.empty()) throw IamError("Access key cannot be empty");
    if (table_.find(access_key) != nullptr) throw IamError("Access key already exists");
    // The secret, unlike the access key, is stored without trimming.
    std::string secret_key =
        request.secret_key && !request.secret_key->empty() ? *request.secret_key : generate_secret_key();
    util::Json policies = prepare_policies(request.policies);
    const std::string& display_name = request.display_name.empty() ? access_key : request.display_name;

    // Changes are made on a copy: a failed save leaves nothing behind to be written later.
    util::Json users = document_;
    users.push_back(user_object(access_key, secret_key, display_name, std::move(policies)));
    save_and_reload(std::move(users));
    return {std::move(access_key), std::move(secret_key)};
}

std::string IamService::rotate_secret(std::string_view access_key) {
    std::lock_guard lock(mutex_);
    util::Json users = document_;
    // An unknown key throws from find_user_object before anything is written; otherwise the old
    // secret stops working once the reload is done.
    std::string secret_key = generate_secret_key();
    find_user_object(users, access_key)["secret_key"] = secret_key;
    save_and_reload(std::move(users));
    return secret_key;
}

void IamService::update_user(std::string_view access_key, std::string_view display_name) {
    std::lock_guard lock(mutex_);
    util::Json users = document_;
    find_user_object(users, access_key)["display_name"] = display_name;
    save_and_reload(std::move(users));
}

void IamService::delete_user(std::string_view access_key) {
    std::lock_guard lock(mutex_);
    // Counts entries, not distinct keys, so the test after the loop is still needed.
    if (document_.size() <= 1) throw IamError("Cannot delete the only user");
    util::Json users = util::Json::array();
    for (const auto& user : document_) {
        if (access_key_of(user) != access_key) users.push_back(user);
    }
    if (users.size() == document_.size()) throw IamError("User not found");
    // A hand-edited file may list one key several times; removing them all must not leave a
    // file without users, which the next start would refuse.
    if (users.empty()) throw IamError("Cannot delete the only user");
    save_and_reload(std::move(users));
}

void IamService::update_user_policies(std::string_view access_key, const util::Json& policies) {
    std::lock_guard lock(mutex_);
    util::Json users = document_;
    util::Json& user = find_user_object(users, access_key);
    // Null or an empty list gives the default policy rather than removing every right.
    user["policies"] = prepare_policies(policies);
    save_and_reload(std::move(users));
}

ConfigSummary IamService::config_summary() const {
    std::lock_guard lock(mutex_);
    return {path_.string(), table_.size(), {ALLOWED_ACTIONS.begin(), ALLOWED_ACTIONS.end()}};
}

util::Json IamService::export_config(bool mask_secrets) const {
    std::lock_guard lock(mutex_);
    util::Json users = document_;
    if (mask_secrets) {
        // Only the copy is masked; document_ keeps the real secrets.
        for (auto& user : users) user["secret_key"] = kMaskedSecret;
    }
    util::Json root = util::Json::object();
    root["users"] = std::move(users);
    return root;
}

}  // namespace harlix::iam
