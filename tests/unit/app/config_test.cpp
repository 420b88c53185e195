/*
 * Tests the loading of AppConfig from the environment and explicit overrides: integer, boolean and
 * list parsing, defaults, path resolution, the installation-directory lookup, the move of legacy
 * configuration files into the system folder, the generation and persistence of the
 * session-signing key, and the validation lines and startup summary. Each ConfigTest clears every
 * known setting from the environment and runs inside a fresh scratch folder set as the working
 * directory, so relative paths and defaults resolve predictably. Everything is restored in
 * TearDown. Loading goes through from_env_at with scratch/install as the installation folder, so
 * defaults never land in the real installation. Tests whose expected issue lists would change
 * under a temporary-looking folder skip themselves through REQUIRE_PLAIN_SCRATCH.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "app/config.hpp"
#include "app/install_dir.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"

using namespace harlix::app;
using harlix::util::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Every setting the fixture clears before and restores after each test. A name left out here could
// carry a value from the surrounding environment into a test's expectations.
const char* const kSettingNames[] = {
    "STORAGE_ROOT", "MAX_UPLOAD_SIZE", "UI_PAGE_SIZE", "AUTH_MAX_ATTEMPTS", "AUTH_LOCKOUT_MINUTES",
    "BULK_DELETE_MAX_KEYS", "SECRET_TTL_SECONDS", "SECRET_KEY", "IAM_CONFIG", "BUCKET_POLICY_PATH",
    "API_BASE_URL", "AWS_REGION", "AWS_SERVICE", "UI_ENFORCE_BUCKET_POLICIES", "LOG_LEVEL", "LOG_TO_FILE",
    "LOG_DIR", "LOG_FILE", "LOG_MAX_BYTES", "LOG_BACKUP_COUNT", "RATE_LIMIT_DEFAULT", "RATE_LIMIT_STORAGE_URI",
    "RATE_LIMIT_ENABLED", "RATE_LIMIT_S3_LIST_BUCKETS", "RATE_LIMIT_S3_BUCKET", "RATE_LIMIT_S3_OBJECT",
    "RATE_LIMIT_S3_BUCKET_POLICY", "RATE_LIMIT_S3_PRESIGN", "HTTP_HEADER_TIMEOUT", "HTTP_IDLE_TIMEOUT",
    "HTTP_IO_TIMEOUT", "CORS_ORIGINS", "CORS_METHODS", "CORS_ALLOW_HEADERS",
    "CORS_EXPOSE_HEADERS", "SESSION_LIFETIME_DAYS", "BUCKET_STATS_CACHE_TTL", "ENCRYPTION_ENABLED",
    "ENCRYPTION_MASTER_KEY_PATH", "KMS_ENABLED", "KMS_KEYS_PATH", "DEFAULT_ENCRYPTION_ALGORITHM",
    "DISPLAY_TIMEZONE"};

// The exact stderr text expected once when a key is generated because SECRET_KEY is not set at
// all.
const std::string kInsecureKeyWarning =
    "Using insecure default SECRET_KEY. A random value has been generated and persisted; set SECRET_KEY for "
    "production\n";

// Creates the parent folders first and writes in binary, so the file holds exactly the given
// bytes.
void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as the "<missing>" marker, so comparisons fail with a readable value
// instead of throwing.
std::string read(const fs::path& path) { return harlix::util::read_file(path).value_or("<missing>"); }

// A plain substring test, so "/tmp" or "/TMP" anywhere in the path counts, including names such as
// "tmpfiles" or "/var/tmpdata".
bool looks_temporary(const fs::path& path) {
    auto s = path.string();
    return s.find("/tmp") != std::string::npos || s.find("/TMP") != std::string::npos;
}

// Scratch folders go beside the test program rather than under /tmp, so that the exact issue
// lists are not polluted by the temporary-directory warning.
fs::path scratch_base() {
    // Errors from reading the link and creating folders are collected in ec and ignored. A
    // candidate that cannot be created simply fails the writability check.
    std::error_code ec;
    std::vector<fs::path> candidates;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back(exe.parent_path());
    if (const char* home = std::getenv("HOME")) candidates.push_back(fs::path(home) / ".cache" / "harlix-tests");
    candidates.push_back("/var/lib/harlix-tests");
    // Candidates are tried in order: the test program's folder, a cache folder under HOME, then a
    // fixed system folder. The first one that is writable and does not look temporary wins.
    for (const auto& c : candidates) {
        fs::create_directories(c, ec);
        if (!looks_temporary(c) && access(c.c_str(), W_OK) == 0) return c;
    }
    // The last resort is the temporary directory, which makes the REQUIRE_PLAIN_SCRATCH tests
    // skip.
    return fs::temp_directory_path();
}

// Every test starts with none of the settings in the environment, a fresh folder as the working
// directory, and gets the environment and working directory back afterwards.
class ConfigTest : public ::testing::Test {
protected:
    // Remembers and unsets each setting, so a test sees only what it sets itself.
    void SetUp() override {
        for (const char* name : kSettingNames) {
            if (const char* value = std::getenv(name)) saved_env_[name] = value;
            unsetenv(name);
        }
        saved_cwd_ = fs::current_path();
        // Canonicalising here lets expected paths built from dir_ compare equal to the resolved
        // paths the configuration produces. The random suffix keeps concurrent test runs apart.
        dir_ = fs::weakly_canonical(scratch_base() / ("config-test-" + harlix::util::random_hex(6)));
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }

    // The working directory is restored before the scratch folder is removed. Every setting is
    // unset before the saved values are put back, so variables a test added do not survive it.
    void TearDown() override {
        fs::current_path(saved_cwd_);
        for (const char* name : kSettingNames) unsetenv(name);
        for (const auto& [name, value] : saved_env_) setenv(name.c_str(), value.c_str(), 1);
        fs::remove_all(dir_);
    }

// A skip inside a helper would not end the test, so this is a macro.
#define REQUIRE_PLAIN_SCRATCH() \
    if (looks_temporary(dir_)) GTEST_SKIP() << "scratch folder " << dir_ << " looks temporary"

    // A configuration rooted in the scratch folder; the installation folder is scratch/install.
    AppConfig load(const Overrides& overrides = {}) { return AppConfig::from_env_at(overrides, dir_ / "install"); }

    // The canonical scratch folder, which is also the working directory while a test runs.
    fs::path dir_;
    fs::path saved_cwd_;
    // Only variables that were set before the test; those that were absent stay absent afterwards.
    std::map<std::string, std::string> saved_env_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Installation directory

TEST(InstallationDirectory, PrefersOwnFolderThenParentThenShare) {
    // Each case places templates/ folders under t and names the folder the lookup should pick for
    // an executable at t/bin/harlix. The preference order is the executable's own folder, then its
    // parent, then share/harlix. With no templates/ anywhere, it falls back to the executable's
    // folder.
    const fs::path t = fs::weakly_canonical(scratch_base() / ("install-test-" + harlix::util::random_hex(6)));
    struct Case {
        std::vector<std::string> templates_in;
        std::string expected;
    } cases[] = {
        {{"bin", "", "share/harlix"}, "bin"},
        {{"", "share/harlix"}, ""},
        {{"share/harlix"}, "share/harlix"},
        {{}, "bin"},
    };
    for (const auto& c : cases) {
        fs::remove_all(t);
        fs::create_directories(t / "bin");
        // An empty location puts templates/ directly under t, the executable's parent.
        for (const auto& where : c.templates_in) fs::create_directories(t / where / "templates");
        // An empty expectation stands for t itself.
        const fs::path expected = c.expected.empty() ? t : t / c.expected;
        EXPECT_EQ(find_installation_directory(t / "bin" / "harlix"), expected)
            << "templates in " << ::testing::PrintToString(c.templates_in);
    }
    fs::remove_all(t);
}

TEST(InstallationDirectory, RunningProgramFromBuildFolderFindsSourceTree) {
    // The test program lives in a build folder of the source tree, which holds templates/.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    // Either the lookup found a folder holding templates/ by walking up from the build folder, or
    // it fell back to the program's own folder.
    const fs::path found = installation_directory();
    EXPECT_EQ(found, find_installation_directory(exe));
    EXPECT_TRUE(found == exe.parent_path() || fs::is_directory(found / "templates")) << found;
}

// ---------------------------------------------------------------------------------------------
// Parsing

struct ParseCase {
    // The environment variable under test.
    std::string setting;
    std::string value;
    // The key in to_app_config that receives the value, which can differ from the setting name, as
    // with MAX_UPLOAD_SIZE and MAX_CONTENT_LENGTH.
    std::string app_key;
    Json expected;  // null with a non-empty error: the load fails
    std::string error = {};
};

class ConfigParseTest : public ConfigTest, public ::testing::WithParamInterface<ParseCase> {};

// STORAGE_ROOT and SECRET_KEY are set so the load neither uses the installation folder nor
// generates a key. Then the single setting under test is applied, and either the exact error
// message or the resulting value is checked.
TEST_P(ConfigParseTest, ValueFromEnvironment) {
    const auto& c = GetParam();
    setenv("STORAGE_ROOT", (dir_ / "root").c_str(), 1);
    setenv("SECRET_KEY", "k", 1);
    setenv(c.setting.c_str(), c.value.c_str(), 1);
    if (!c.error.empty()) {
        try {
            load();
            FAIL() << "expected a ConfigError";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        return;
    }
    EXPECT_EQ(load().to_app_config().at(c.app_key), c.expected);
}

// Integers are trimmed and may be negative, but empty, fractional, suffixed and doubly signed
// texts are rejected, and a too-large value gets its own "out of range" message. Timeouts must be
// above zero. Booleans accept true, 1, yes and on in any case, and anything else, including "2"
// and the empty text, is false. Lists are trimmed, empty entries are dropped, and a list left with
// no entries falls back to its default. LOG_LEVEL is upper-cased. An empty API_BASE_URL becomes
// null, while an empty AWS_REGION stays an empty string.
INSTANTIATE_TEST_SUITE_P(
    Settings, ConfigParseTest,
    ::testing::Values(
        ParseCase{"MAX_UPLOAD_SIZE", "2048", "MAX_CONTENT_LENGTH", 2048},
        ParseCase{"MAX_UPLOAD_SIZE", " 42 ", "MAX_CONTENT_LENGTH", 42},
        ParseCase{"LOG_BACKUP_COUNT", "-1", "LOG_BACKUP_COUNT", -1},
        ParseCase{"MAX_UPLOAD_SIZE", "abc", "", nullptr,
                  "Invalid value for MAX_UPLOAD_SIZE: 'abc' (expected an integer)"},
        ParseCase{"UI_PAGE_SIZE", "", "", nullptr, "Invalid value for UI_PAGE_SIZE: '' (expected an integer)"},
        ParseCase{"SESSION_LIFETIME_DAYS", "1.5", "", nullptr,
                  "Invalid value for SESSION_LIFETIME_DAYS: '1.5' (expected an integer)"},
        ParseCase{"LOG_MAX_BYTES", "10MB", "", nullptr,
                  "Invalid value for LOG_MAX_BYTES: '10MB' (expected an integer)"},
        ParseCase{"AUTH_MAX_ATTEMPTS", "+-3", "", nullptr,
                  "Invalid value for AUTH_MAX_ATTEMPTS: '+-3' (expected an integer)"},
        ParseCase{"BUCKET_STATS_CACHE_TTL", "99999999999999999999", "", nullptr,
                  "Invalid value for BUCKET_STATS_CACHE_TTL: '99999999999999999999' (integer out of range)"},
        ParseCase{"HTTP_IO_TIMEOUT", "5", "HTTP_IO_TIMEOUT", 5},
        ParseCase{"HTTP_HEADER_TIMEOUT", "0", "", nullptr,
                  "Invalid value for HTTP_HEADER_TIMEOUT: '0' (expected a number above zero)"},
        ParseCase{"HTTP_IDLE_TIMEOUT", "1m", "", nullptr, "Invalid value for HTTP_IDLE_TIMEOUT: '1m' (expected an integer)"},
        ParseCase{"LOG_TO_FILE", "off", "LOG_TO_FILE", false},
        ParseCase{"LOG_TO_FILE", "ON", "LOG_TO_FILE", true},
        ParseCase{"LOG_TO_FILE", "2", "LOG_TO_FILE", false},
        ParseCase{"LOG_TO_FILE", "", "LOG_TO_FILE", false},
        ParseCase{"KMS_ENABLED", "Yes", "KMS_ENABLED", true},
        ParseCase{"ENCRYPTION_ENABLED", "True", "ENCRYPTION_ENABLED", true},
        ParseCase{"UI_ENFORCE_BUCKET_POLICIES", "1", "UI_ENFORCE_BUCKET_POLICIES", true},
        ParseCase{"RATE_LIMIT_ENABLED", "0", "RATE_LIMIT_ENABLED", false},
        ParseCase{"CORS_METHODS", " , ", "CORS_METHODS",
                  Json::array({"GET", "PUT", "POST", "DELETE", "OPTIONS", "HEAD"})},
        ParseCase{"CORS_METHODS", "GET, PUT", "CORS_METHODS", Json::array({"GET", "PUT"})},
        ParseCase{"CORS_ORIGINS", "", "CORS_ORIGINS", Json::array({"*"})},
        ParseCase{"CORS_ALLOW_HEADERS", " a ,, b,", "CORS_ALLOW_HEADERS", Json::array({"a", "b"})},
        ParseCase{"LOG_LEVEL", "debug", "LOG_LEVEL", "DEBUG"},
        ParseCase{"API_BASE_URL", "", "API_BASE_URL", nullptr},
        ParseCase{"API_BASE_URL", "http://s3.example:5000", "API_BASE_URL", "http://s3.example:5000"},
        ParseCase{"AWS_REGION", "", "AWS_REGION", ""},
        ParseCase{"RATE_LIMIT_S3_OBJECT", "10 per second", "RATE_LIMIT_S3_OBJECT", "10 per second"},
        ParseCase{"RATE_LIMIT_DEFAULT", "5 per minute", "RATELIMIT_DEFAULT", "5 per minute"}));

// Both LOG_MAX_BYTES and MAX_UPLOAD_SIZE are malformed, and the error names MAX_UPLOAD_SIZE,
// showing it is read first. No SECRET_KEY is set, so reaching the key step would create the system
// folder checked below.
TEST_F(ConfigTest, FirstMalformedIntegerInReadingOrderStopsStartUpBeforeLaterSideEffects) {
    setenv("STORAGE_ROOT", (dir_ / "root").c_str(), 1);
    setenv("LOG_MAX_BYTES", "x", 1);
    setenv("MAX_UPLOAD_SIZE", "y", 1);
    EXPECT_THROW(
        {
            try {
                load();
            } catch (const ConfigError& e) {
                EXPECT_THAT(e.what(), HasSubstr("MAX_UPLOAD_SIZE: 'y'"));
                // Rethrown so that EXPECT_THROW also sees the ConfigError after the message check.
                throw;
            }
        },
        ConfigError);
    // The session key and the configuration folders come later in the reading order.
    EXPECT_FALSE(fs::exists(dir_ / "root" / ".harlix.sys"));
}

TEST_F(ConfigTest, DefaultsWithEmptyEnvironment) {
    // Without SECRET_KEY the key warning goes to stderr; it is captured only to keep the output
    // quiet.
    testing::internal::CaptureStderr();
    const AppConfig c = load();
    testing::internal::GetCapturedStderr();
    // With nothing set, the storage root is data/ and the logs go to logs/ inside the installation
    // folder, and the configuration and key folders sit under the root's .harlix.sys.
    const fs::path root = dir_ / "install" / "data";
    const fs::path config_dir = root / ".harlix.sys" / "config";
    const fs::path keys_dir = root / ".harlix.sys" / "keys";

    EXPECT_EQ(c.storage_root, root);
    EXPECT_EQ(c.iam_config_path, config_dir / "iam.json");
    EXPECT_EQ(c.bucket_policy_path, config_dir / "bucket_policies.json");
    EXPECT_EQ(c.log_path, dir_ / "install" / "logs" / "app.log");
    EXPECT_TRUE(fs::is_directory(config_dir));
    EXPECT_TRUE(fs::is_directory(dir_ / "install" / "logs"));

    // The generated session key is random, so the expectation takes it from the loaded
    // configuration.
    const Json expected = {
        {"STORAGE_ROOT", root.string()},
        {"MAX_CONTENT_LENGTH", 1073741824},
        {"UI_PAGE_SIZE", 100},
        {"AUTH_MAX_ATTEMPTS", 5},
        {"AUTH_LOCKOUT_MINUTES", 15},
        {"BULK_DELETE_MAX_KEYS", 500},
        {"SECRET_TTL_SECONDS", 300},
        {"SECRET_KEY", c.secret_key},
        {"IAM_CONFIG", (config_dir / "iam.json").string()},
        {"BUCKET_POLICY_PATH", (config_dir / "bucket_policies.json").string()},
        {"API_BASE_URL", nullptr},
        {"AWS_REGION", "us-east-1"},
        {"AWS_SERVICE", "s3"},
        {"UI_ENFORCE_BUCKET_POLICIES", false},
        {"LOG_LEVEL", "INFO"},
        {"LOG_TO_FILE", true},
        {"LOG_FILE", (dir_ / "install" / "logs" / "app.log").string()},
        {"LOG_MAX_BYTES", 5242880},
        {"LOG_BACKUP_COUNT", 3},
        {"RATELIMIT_DEFAULT", "200 per minute"},
        {"RATELIMIT_STORAGE_URI", "memory://"},
        {"RATE_LIMIT_ENABLED", true},
        {"RATE_LIMIT_S3_LIST_BUCKETS", "60 per minute"},
        {"RATE_LIMIT_S3_BUCKET", "120 per minute"},
        {"RATE_LIMIT_S3_OBJECT", "240 per minute"},
        {"RATE_LIMIT_S3_BUCKET_POLICY", "30 per minute"},
        {"RATE_LIMIT_S3_PRESIGN", "45 per minute"},
        {"HTTP_HEADER_TIMEOUT", 30},
        {"HTTP_IDLE_TIMEOUT", 75},
        {"HTTP_IO_TIMEOUT", 60},
        {"CORS_ORIGINS", {"*"}},
        {"CORS_METHODS", {"GET", "PUT", "POST", "DELETE", "OPTIONS", "HEAD"}},
        {"CORS_ALLOW_HEADERS", {"*"}},
        {"CORS_EXPOSE_HEADERS", {"*"}},
        {"SESSION_LIFETIME_DAYS", 30},
        {"BUCKET_STATS_CACHE_TTL", 60},
        {"ENCRYPTION_ENABLED", false},
        {"ENCRYPTION_MASTER_KEY_PATH", (keys_dir / "master.key").string()},
        {"KMS_ENABLED", false},
        {"KMS_KEYS_PATH", (keys_dir / "kms_keys.json").string()},
        {"DEFAULT_ENCRYPTION_ALGORITHM", "AES256"},
        {"DISPLAY_TIMEZONE", "UTC"},
    };
    // Same keys in the same order, same values.
    EXPECT_EQ(c.to_app_config().dump(2), expected.dump(2));
}

// Uses from_env, so the real installation folder is involved. Every path that would be created
// under its data/ folder is redirected into the scratch folder, and SECRET_KEY is set so no key
// file is written there.
TEST_F(ConfigTest, DefaultStorageRootIsDataInTheProgramsInstallationDirectory) {
    // Everything that would be created inside the default root is pointed elsewhere.
    setenv("IAM_CONFIG", (dir_ / "iam.json").c_str(), 1);
    setenv("BUCKET_POLICY_PATH", (dir_ / "policies.json").c_str(), 1);
    setenv("LOG_DIR", (dir_ / "logs").c_str(), 1);
    setenv("SECRET_KEY", "k", 1);
    EXPECT_EQ(AppConfig::from_env().storage_root, fs::weakly_canonical(installation_directory() / "data"));
}

// An override beats the environment, which beats the default.
TEST_F(ConfigTest, OverrideWinsOverEnvironmentWhichWinsOverDefault) {
    setenv("STORAGE_ROOT", (dir_ / "root").c_str(), 1);
    setenv("SECRET_KEY", "k", 1);
    EXPECT_EQ(load().aws_region, "us-east-1");
    setenv("AWS_REGION", "eu-west-1", 1);
    EXPECT_EQ(load().aws_region, "eu-west-1");
    EXPECT_EQ(load({{"AWS_REGION", "ap-south-1"}}).aws_region, "ap-south-1");
    EXPECT_EQ(load({{"STORAGE_ROOT", (dir_ / "other").string()}}).storage_root, dir_ / "other");
    // An override may also make an integer malformed.
    EXPECT_THROW(load({{"UI_PAGE_SIZE", "many"}}), ConfigError);
}

// Relative settings are resolved against the working directory: symlinks are followed, "..", "."
// and trailing slashes are removed. LOG_FILE is a file name joined onto LOG_DIR. The parent
// folders of IAM_CONFIG and of the log file are created.
TEST_F(ConfigTest, PathsAreAbsoluteAndResolved) {
    fs::create_directories(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    setenv("SECRET_KEY", "k", 1);
    setenv("STORAGE_ROOT", "link/store/", 1);
    setenv("IAM_CONFIG", "cfg/../cfg/iam.json", 1);
    setenv("LOG_DIR", "link/logs", 1);
    setenv("LOG_FILE", "harlix.log", 1);
    const AppConfig c = load();
    EXPECT_EQ(c.storage_root, dir_ / "real" / "store");
    EXPECT_EQ(c.iam_config_path, dir_ / "cfg" / "iam.json");
    EXPECT_TRUE(fs::is_directory(dir_ / "cfg"));
    EXPECT_EQ(c.log_path, dir_ / "real" / "logs" / "harlix.log");
    EXPECT_TRUE(fs::is_directory(dir_ / "real" / "logs"));

    // An empty path setting means the working directory.
    EXPECT_EQ(load({{"STORAGE_ROOT", ""}}).storage_root, dir_);
}

// LOG_DIR lies below a regular file, so creating it fails and the filesystem error propagates
// unchanged rather than as a ConfigError.
TEST_F(ConfigTest, LogDirectoryThatCannotBeCreatedStopsStartUp) {
    write(dir_ / "file", "x");
    setenv("STORAGE_ROOT", (dir_ / "root").c_str(), 1);
    setenv("SECRET_KEY", "k", 1);
    setenv("LOG_DIR", (dir_ / "file" / "logs").c_str(), 1);
    EXPECT_THROW(load(), fs::filesystem_error);
}

// ---------------------------------------------------------------------------------------------
// Legacy configuration files

TEST_F(ConfigTest, LegacyIamAndPolicyFilesMoveIntoTheSystemDirectory) {
    // With neither setting given and no active files, both legacy files in the root are moved into
    // .harlix.sys/config.
    const fs::path root = dir_ / "root";
    write(root / "iam.json", "legacy-iam");
    write(root / "bucket_policies.json", "legacy-policies");
    setenv("STORAGE_ROOT", root.c_str(), 1);
    setenv("SECRET_KEY", "k", 1);
    const AppConfig c = load();
    EXPECT_EQ(read(c.iam_config_path), "legacy-iam");
    EXPECT_EQ(read(c.bucket_policy_path), "legacy-policies");
    EXPECT_FALSE(fs::exists(root / "iam.json"));
    EXPECT_FALSE(fs::exists(root / "bucket_policies.json"));
}

// The IAM file stays because an active copy already exists. The policy file stays because its
// setting was given explicitly, and in that case nothing is created at the active path either.
TEST_F(ConfigTest, LegacyFileStaysWhenActiveExistsOrSettingIsGiven) {
    const fs::path root = dir_ / "root";
    write(root / "iam.json", "legacy-iam");
    write(root / ".harlix.sys" / "config" / "iam.json", "active-iam");
    write(root / "bucket_policies.json", "legacy-policies");
    setenv("STORAGE_ROOT", root.c_str(), 1);
    setenv("SECRET_KEY", "k", 1);
    // The policy file's setting is given (even pointing at the default place): no migration.
    setenv("BUCKET_POLICY_PATH", (root / ".harlix.sys" / "config" / "bucket_policies.json").c_str(), 1);
    const AppConfig c = load();
    EXPECT_EQ(read(c.iam_config_path), "active-iam");
    EXPECT_EQ(read(root / "iam.json"), "legacy-iam");
    EXPECT_FALSE(fs::exists(c.bucket_policy_path));
    EXPECT_EQ(read(root / "bucket_policies.json"), "legacy-policies");
}

// The parent folder of the explicit IAM_CONFIG is created, but no file is moved there.
TEST_F(ConfigTest, IamConfigSetInEnvironmentLeavesLegacyFileInPlace) {
    const fs::path root = dir_ / "root";
    write(root / "iam.json", "legacy-iam");
    setenv("STORAGE_ROOT", root.c_str(), 1);
    setenv("SECRET_KEY", "k", 1);
    setenv("IAM_CONFIG", (dir_ / "elsewhere" / "iam.json").c_str(), 1);
    const AppConfig c = load();
    EXPECT_EQ(read(root / "iam.json"), "legacy-iam");
    EXPECT_FALSE(fs::exists(c.iam_config_path));
    EXPECT_TRUE(fs::is_directory(dir_ / "elsewhere"));
}

TEST_F(ConfigTest, MigrateMovesOnlyTheFirstExistingLegacyFile) {
    const fs::path sys = dir_ / "root" / ".harlix.sys";
    const fs::path active = sys / "config" / "connections.json";
    // The legacy locations are tried in this order; only the first one that exists is moved.
    const std::vector<fs::path> legacy = {sys / "connections.json", dir_ / "root" / ".connections.json"};

    write(legacy[0], "first");
    write(legacy[1], "second");
    migrate_config_file(active, legacy);
    EXPECT_EQ(read(active), "first");
    EXPECT_FALSE(fs::exists(legacy[0]));
    EXPECT_EQ(read(legacy[1]), "second");

    // The active file exists now: nothing else moves.
    _migrate_config_file(active, legacy);
    EXPECT_EQ(read(active), "first");
    EXPECT_EQ(read(legacy[1]), "second");

    // Only the second legacy location exists.
    fs::remove(active);
    migrate_config_file(active, legacy);
    EXPECT_EQ(read(active), "second");
    EXPECT_FALSE(fs::exists(legacy[1]));
}

// The active file's folder is created even when there is nothing to move.
TEST_F(ConfigTest, MigrateCreatesTheConfigDirectoryEvenWithoutLegacyFiles) {
    const fs::path active = dir_ / "root" / ".harlix.sys" / "config" / "replication_rules.json";
    migrate_config_file(active, {dir_ / "root" / ".harlix.sys" / "replication_rules.json"});
    EXPECT_TRUE(fs::is_directory(active.parent_path()));
    EXPECT_FALSE(fs::exists(active));
}

// /dev/shm is normally its own file system, so a rename from there fails and the copy runs.
class CrossDeviceMoveTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // The test needs /dev/shm on a different device from the scratch folder, and writable.
        // Otherwise it skips. other_ then stays empty, so TearDown does not remove anything.
        struct stat a {}, b {};
        if (stat("/dev/shm", &a) != 0 || stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev ||
            access("/dev/shm", W_OK) != 0)
            GTEST_SKIP() << "no second file system to move across";
        other_ = fs::path("/dev/shm") / ("harlix-config-test-" + harlix::util::random_hex(6));
        fs::create_directories(other_);
    }
    void TearDown() override {
        // Guarded because TearDown also runs after a skip in SetUp.
        if (!other_.empty()) fs::remove_all(other_);
        ConfigTest::TearDown();
    }
    fs::path other_;
};

TEST_F(CrossDeviceMoveTest, CopiesContentModeAndTimesThenRemovesLegacy) {
    const fs::path legacy = other_ / "connections.json";
    write(legacy, "{\"connections\": []}");
    // Mode 0600 and an mtime five hours back make a copy that dropped either one visible in the
    // checks below.
    fs::permissions(legacy, fs::perms::owner_read | fs::perms::owner_write);
    const auto mtime = fs::last_write_time(legacy) - std::chrono::hours(5);
    fs::last_write_time(legacy, mtime);

    const fs::path active = dir_ / "root" / ".harlix.sys" / "config" / "connections.json";
    migrate_config_file(active, {legacy});
    EXPECT_EQ(read(active), "{\"connections\": []}");
    EXPECT_EQ(fs::status(active).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::last_write_time(active), mtime);
    EXPECT_FALSE(fs::exists(legacy));
}

TEST_F(CrossDeviceMoveTest, FailedCopyStopsStartUpAndLeavesNoPartialActiveFile) {
    const fs::path legacy = other_ / "connections.json";
    // A FIFO has no regular content to copy.
    ASSERT_EQ(mkfifo(legacy.c_str(), 0600), 0);  // not a regular file: the copy refuses it
    const fs::path active = dir_ / "root" / ".harlix.sys" / "config" / "connections.json";
    EXPECT_THROW(migrate_config_file(active, {legacy}), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(active));
    // The config folder is expected to be empty, so no half-written or temporary file is left. The
    // legacy FIFO is kept because the move never completed.
    EXPECT_TRUE(fs::is_empty(active.parent_path()));
    EXPECT_TRUE(fs::exists(legacy));
}

// ---------------------------------------------------------------------------------------------
// Session-signing key

TEST_F(ConfigTest, GeneratedSessionKeyIsPersistedAndReusedWithOneWarning) {
    setenv("STORAGE_ROOT", (dir_ / "root").c_str(), 1);
    // The generated key is stored in config/.secret under the root's system folder.
    const fs::path key_file = dir_ / "root" / ".harlix.sys" / "config" / ".secret";

    testing::internal::CaptureStderr();
    const std::string first = load().secret_key;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kInsecureKeyWarning);
    // A 43-character key drawn from the URL-safe base64 alphabet.
    EXPECT_EQ(first.size(), 43u);
    EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(read(key_file), first);  // no trailing newline
    // The key file is readable and writable by the owner only.
    EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

    // The second load reads the stored key back and prints no warning.
    testing::internal::CaptureStderr();
    const std::string second = load().secret_key;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(second, first);
}

TEST_F(ConfigTest, StartsRacingForTheKeyFileAllEndWithTheStoredKey) {
    setenv("STORAGE_ROOT", (dir_ / "root").c_str(), 1);
    fs::create_directories(dir_ / "root" / ".harlix.sys" / "config");
    // Eight loads are released together by the latch, all racing to create the key file. The
    // jthreads join when the block ends, before stderr is read.
    constexpr int kStarts = 8;
    std::latch ready(kStarts);
    std::vector<std::string> keys(kStarts);
    testing::internal::CaptureStderr();
    {
        std::vector<std::jthread> starts;
        for (int i = 0; i < kStarts; ++i) {
            starts.emplace_back([&, i] {
                ready.arrive_and_wait();
                keys[i] = load().secret_key;
            });
        }
    }
    testing::internal::GetCapturedStderr();
    const std::string stored = read(dir_ / "root" / ".harlix.sys" / "config" / ".secret");
    // Every start returns the key that ended up in the file, whichever one wrote it.
    for (const auto& key : keys) EXPECT_EQ(key, stored);
    // No temporary files are left beside the key.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "root" / ".harlix.sys" / "config"), fs::directory_iterator()),
              1);
}

TEST_F(ConfigTest, SessionKeySources) {
    const fs::path root = dir_ / "root";
    const fs::path key_file = root / ".harlix.sys" / "config" / ".secret";
    setenv("STORAGE_ROOT", root.c_str(), 1);

    // Set and not empty: used as given, nothing written.
    testing::internal::CaptureStderr();
    // The key is used exactly as given, surrounding spaces included, and no file is written.
    EXPECT_EQ(load({{"SECRET_KEY", " given key "}}).secret_key, " given key ");
    EXPECT_FALSE(fs::exists(key_file));

    // Set but empty: a key is generated and persisted without the warning.
    const std::string generated = load({{"SECRET_KEY", ""}}).secret_key;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read(key_file), generated);

    // The file's content counts without surrounding white space.
    write(key_file, "  persisted-key\n");
    EXPECT_EQ(load().secret_key, "persisted-key");
}

TEST_F(ConfigTest, EmptyKeyFileIsReplacedByAFreshKey) {
    const fs::path key_file = dir_ / "root" / ".harlix.sys" / "config" / ".secret";
    // A file holding only white space counts as empty.
    write(key_file, " \n");
    setenv("STORAGE_ROOT", (dir_ / "root").c_str(), 1);
    testing::internal::CaptureStderr();
    const std::string key = load().secret_key;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(read(key_file), key);
}

TEST_F(ConfigTest, UnwritableKeyFileLeavesAProcessOnlyKey) {
    write(dir_ / "file", "x");
    // STORAGE_ROOT lies below a regular file, so the key file cannot be written there. The other
    // paths are redirected so the rest of the load succeeds.
    setenv("STORAGE_ROOT", (dir_ / "file" / "root").c_str(), 1);
    setenv("IAM_CONFIG", (dir_ / "cfg" / "iam.json").c_str(), 1);
    setenv("BUCKET_POLICY_PATH", (dir_ / "cfg" / "policies.json").c_str(), 1);
    setenv("LOG_DIR", (dir_ / "logs").c_str(), 1);
    testing::internal::CaptureStderr();
    const AppConfig a = load();
    const AppConfig b = load();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.secret_key.size(), 43u);
    // Nothing could be persisted, so each load generates its own key and the two differ.
    EXPECT_NE(a.secret_key, b.secret_key);
}

// ---------------------------------------------------------------------------------------------
// Validation and summary

TEST_F(ConfigTest, ValidationOfAGoodConfiguration) {
    REQUIRE_PLAIN_SCRATCH();
    setenv("STORAGE_ROOT", (dir_ / "root").c_str(), 1);
    setenv("SECRET_KEY", "k", 1);
    fs::create_directories(dir_ / "root");
    // A "*" anywhere in the origin list produces the CORS info line.
    EXPECT_THAT(load().validate_and_report(),
                ElementsAre("INFO: CORS_ORIGINS is set to '*'. Consider restricting to specific domains in production."));
    EXPECT_THAT(load({{"CORS_ORIGINS", "https://a.example, *"}}).validate_and_report(),
                ElementsAre("INFO: CORS_ORIGINS is set to '*'. Consider restricting to specific domains in production."));
    EXPECT_TRUE(load({{"CORS_ORIGINS", "https://a.example"}}).validate_and_report().empty());
    // The writability probe leaves no .write_test file behind in the checked folders.
    EXPECT_FALSE(fs::exists(dir_ / "root" / ".write_test"));
    EXPECT_FALSE(fs::exists(dir_ / "logs" / ".write_test"));
}

TEST_F(ConfigTest, ValidationLinesInOrder) {
    REQUIRE_PLAIN_SCRATCH();
    write(dir_ / "file", "x");
    const std::string root = (dir_ / "file" / "root").string();
    const std::string iam = (dir_ / "cfg" / "iam.json").string();
    const std::string policies = (dir_ / "cfg" / "policies.json").string();
    const std::string master = (dir_ / "keys" / "master.key").string();
    const std::string kms = (dir_ / "keys" / "kms.json").string();
    // The storage root lies below a regular file. The IAM, policy, master-key and KMS paths sit
    // outside it, and encryption and KMS are both enabled so their path checks run.
    const AppConfig c = load({{"STORAGE_ROOT", root},
                              {"SECRET_KEY", "k"},
                              {"IAM_CONFIG", iam},
                              {"BUCKET_POLICY_PATH", policies},
                              {"LOG_DIR", (dir_ / "logs").string()},
                              {"ENCRYPTION_ENABLED", "true"},
                              {"ENCRYPTION_MASTER_KEY_PATH", master},
                              {"KMS_ENABLED", "on"},
                              {"KMS_KEYS_PATH", kms}});
    // The order is fixed: the critical storage-root line with the system's reason first, then the
    // outside-root warnings, then the CORS info line last.
    EXPECT_THAT(
        c.validate_and_report(),
        ElementsAre(
            "CRITICAL: STORAGE_ROOT '" + root + "' is not writable: Not a directory",
            "WARNING: IAM_CONFIG '" + iam + "' is outside STORAGE_ROOT '" + root +
                "'. Consider setting IAM_CONFIG explicitly or ensuring paths are aligned.",
            "WARNING: BUCKET_POLICY_PATH '" + policies + "' is outside STORAGE_ROOT '" + root +
                "'. Consider setting BUCKET_POLICY_PATH explicitly.",
            "WARNING: ENCRYPTION_MASTER_KEY_PATH '" + master +
                "' is outside STORAGE_ROOT. Ensure proper backup procedures.",
            "WARNING: KMS_KEYS_PATH '" + kms + "' is outside STORAGE_ROOT. Ensure proper backup procedures.",
            "INFO: CORS_ORIGINS is set to '*'. Consider restricting to specific domains in production."));
}

TEST_F(ConfigTest, ValidationOfLogDirectoryAndSiblingPaths) {
    REQUIRE_PLAIN_SCRATCH();
    write(dir_ / "file", "x");
    // CORS_ORIGINS "x" keeps the CORS info line out of the results.
    AppConfig c = load({{"STORAGE_ROOT", (dir_ / "data").string()}, {"SECRET_KEY", "k"}, {"CORS_ORIGINS", "x"}});
    fs::create_directories(c.storage_root);

    // A log folder that cannot be created, and one whose path looks temporary.
    c.log_path = dir_ / "file" / "logs" / "app.log";
    EXPECT_THAT(c.validate_and_report(),
                ElementsAre("WARNING: Log directory '" + (dir_ / "file" / "logs").string() +
                            "' is not writable: Not a directory"));
    // "tmpfiles" matches the temporary-path test, and validation creates the log folder before
    // reporting.
    c.log_path = dir_ / "tmpfiles" / "app.log";
    EXPECT_THAT(c.validate_and_report(),
                ElementsAre("WARNING: LOG_DIR '" + (dir_ / "tmpfiles").string() +
                            "' appears to be a temporary directory. Logs may be lost on reboot!"));
    EXPECT_TRUE(fs::is_directory(dir_ / "tmpfiles"));

    // A sibling whose name merely starts with the root's name is outside it; the root itself is not.
    c.log_path = dir_ / "logs" / "app.log";
    c.iam_config_path = dir_ / "data2" / "iam.json";
    c.bucket_policy_path = c.storage_root;
    EXPECT_THAT(c.validate_and_report(),
                ElementsAre("WARNING: IAM_CONFIG '" + c.iam_config_path.string() + "' is outside STORAGE_ROOT '" +
                            c.storage_root.string() +
                            "'. Consider setting IAM_CONFIG explicitly or ensuring paths are aligned."));
}

// No REQUIRE_PLAIN_SCRATCH here, because the check only looks for one line among possibly others.
TEST_F(ConfigTest, StorageRootUnderVarTmpdataIsReportedAsTemporary) {
    AppConfig c = load({{"STORAGE_ROOT", (dir_ / "root").string()}, {"SECRET_KEY", "k"}});
    c.storage_root = "/var/tmpdata";
    c.iam_config_path = "/var/tmpdata/.harlix.sys/config/iam.json";
    c.bucket_policy_path = "/var/tmpdata/.harlix.sys/config/bucket_policies.json";
    EXPECT_THAT(c.validate_and_report(),
                ::testing::Contains("WARNING: STORAGE_ROOT '/var/tmpdata' appears to be a temporary directory. "
                                    "Data may be lost on reboot!"));
}

TEST_F(ConfigTest, SummaryLayoutWithIssues) {
    REQUIRE_PLAIN_SCRATCH();
    const fs::path root = dir_ / "root";
    // The API URL, encryption and KMS are set so that their optional summary lines appear.
    const AppConfig c = load({{"STORAGE_ROOT", root.string()},
                              {"SECRET_KEY", "very-secret-session-key"},
                              {"API_BASE_URL", "https://s3.example"},
                              {"ENCRYPTION_ENABLED", "1"},
                              {"KMS_ENABLED", "1"}});
    std::ostringstream out;
    c.print_startup_summary(out);
    // The banner rules are 60 '=' characters, and labels are padded to a common column.
    const std::string rule(60, '=');
    const std::string sys = (root / ".harlix.sys").string();
    EXPECT_EQ(out.str(),
              "\n" + rule + "\nHarlix Configuration Summary\n" + rule + "\n" +
                  "  STORAGE_ROOT:     " + root.string() + "\n" +
                  "  IAM_CONFIG:       " + sys + "/config/iam.json\n" +
                  "  BUCKET_POLICY:    " + sys + "/config/bucket_policies.json\n" +
                  "  LOG_PATH:         " + (dir_ / "logs" / "app.log").string() + "\n" +
                  "  API_BASE_URL:     https://s3.example\n" +
                  "  ENCRYPTION:       Enabled (Master key: " + sys + "/keys/master.key)\n" +
                  "  KMS:              Enabled (Keys: " + sys + "/keys/kms_keys.json)\n" + rule + "\n" +
                  "\nConfiguration Issues Detected:\n"
                  "  \u2022 INFO: CORS_ORIGINS is set to '*'. Consider restricting to specific domains in "
                  "production.\n\n");
    // The session key never appears in the summary.
    EXPECT_EQ(out.str().find("very-secret-session-key"), std::string::npos);
}

TEST_F(ConfigTest, SummaryLayoutWithoutIssues) {
    REQUIRE_PLAIN_SCRATCH();
    const fs::path root = dir_ / "root";
    // A non-wildcard origin leaves no issues, so the success line replaces the issues section, and
    // the optional lines are absent.
    const AppConfig c = load({{"STORAGE_ROOT", root.string()}, {"SECRET_KEY", "k"}, {"CORS_ORIGINS", "https://a"}});
    std::ostringstream out;
    c.print_startup_summary(out);
    const std::string rule(60, '=');
    const std::string sys = (root / ".harlix.sys").string();
    EXPECT_EQ(out.str(), "\n" + rule + "\nHarlix Configuration Summary\n" + rule + "\n" +
                             "  STORAGE_ROOT:     " + root.string() + "\n" +
                             "  IAM_CONFIG:       " + sys + "/config/iam.json\n" +
                             "  BUCKET_POLICY:    " + sys + "/config/bucket_policies.json\n" +
                             "  LOG_PATH:         " + (dir_ / "logs" / "app.log").string() + "\n" + rule + "\n" +
                             "  \u2713 Configuration validated successfully\n\n");
}
