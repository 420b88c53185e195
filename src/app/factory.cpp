/*
 * Builds one Application from settings read from the environment plus text overrides, then sets up
 * its logging, services and routes. The config map is filled first, because logging, the rate
 * limiter and CORS all read from it. Overrides are laid over the map by typed_override so that
 * each key keeps its JSON type. Routes come last: the S3 routes for the API, a redirect of "/" for
 * a UI-only app, and /healthz always.
 */
#include "app/factory.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/install_dir.hpp"
#include "app/logging.hpp"
#include "app/rate_limiter.hpp"
#include "app/version.hpp"
#include "bucket_policies/bucket_policy_store.hpp"
#include "iam/iam_service.hpp"
#include "s3_api/router.hpp"
#include "secret_store/ephemeral_secret_store.hpp"
#include "storage/object_storage.hpp"
#include "util/encoding.hpp"

namespace harlix::app {
namespace fs = std::filesystem;
namespace {

// An unset variable gives nullopt, while a variable set to an empty value gives an empty string.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Overrides are text; where the map already holds a number or a flag, the override keeps
// that kind so that readers of the map see one type per key.
util::Json typed_override(const util::Json& current, const std::string& value) {
    // Case and surrounding blanks are ignored, and any text other than 1, on, yes or true gives
    // false, e.g. "off" or "maybe".
    if (current.is_boolean()) {
        auto v = util::ascii_lower(util::trim(value));
        return v == "1" || v == "on" || v == "yes" || v == "true";
    }
    if (current.is_number_integer()) {
        try {
            std::size_t used = 0;
            // stoll skips leading blanks and may stop early, so the whole text must be used: "42"
            // gives 42, but "42kb" stops after 2 of 4 characters and stays text. An overflow, or
            // text with no digits, throws and is caught.
            long long n = std::stoll(value, &used);
            if (used == value.size()) return n;
        } catch (const std::exception&) {
        }
    }
    // Other kinds of value, and integers that did not parse, are replaced by the plain text.
    return value;
}

iam::FirstRunAdmin first_run_admin() { return {env("ADMIN_ACCESS_KEY"), env("ADMIN_SECRET_KEY")}; }

void log_from_service(iam::LogLevel level, const std::string& message) {
    switch (level) {
        case iam::LogLevel::debug: return log::debug(message);
        case iam::LogLevel::info: return log::info(message);
        case iam::LogLevel::warning: return log::warning(message);
        case iam::LogLevel::error: return log::error(message);
        case iam::LogLevel::critical: return log::critical(message);
    }
}

std::vector<std::string> as_list(const util::Json& v) {
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& e : v) out.push_back(e.get<std::string>());
    return out;
}

http::Response healthz(const Application& app) {
    util::Json body = util::Json::object();
    body["status"] = "ok";
    body["version"] = app.config.value("APP_VERSION", "unknown");
    return http::Response::json(200, body.dump());
}

}  // namespace

std::unique_ptr<Application> create_app(const Overrides& overrides, bool include_api, bool include_ui) {
    AppConfig cfg = AppConfig::from_env(overrides);
    fs::path install_dir = installation_directory();

    auto app = std::make_unique<Application>();
    app->include_api = include_api;
    app->include_ui = include_ui;
    app->templates = std::make_shared<TemplateRenderer>(install_dir / "templates");
    app->config = cfg.to_app_config();
    for (const auto& [key, value] : overrides)
        app->config[key] = app->config.contains(key) ? typed_override(app->config[key], value) : util::Json(value);
    if (!app->config.contains("APP_VERSION")) app->config["APP_VERSION"] = get_version();
    // This reads the process environment, not the map, and unlike typed_override it neither trims
    // nor accepts "on". When the variable is unset, debug keeps its default.
    if (const char* d = std::getenv("APP_DEBUG")) {
        auto v = util::ascii_lower(d);
        app->debug = v == "1" || v == "true" || v == "yes";
    }

    // operator[] on the non-const map inserts null for an absent key, and as_list turns that null
    // into an empty list. Credentials for a wildcard origin are off whenever the UI is served.
    app->cors = CorsSettings{as_list(app->config["CORS_ORIGINS"]), as_list(app->config["CORS_METHODS"]),
                             as_list(app->config["CORS_ALLOW_HEADERS"]), as_list(app->config["CORS_EXPOSE_HEADERS"]),
                             /*credentials_for_wildcard=*/!include_ui};

    log::Settings log_settings;
    log_settings.level = log::parse_level(app->config.value("LOG_LEVEL", "INFO")).value_or(log::Level::Info);
    // nlohmann's value() throws when the stored type differs from the default's type, which is why
    // overrides keep the map's types.
    log_settings.to_file = app->config.value("LOG_TO_FILE", true);
    log_settings.file = app->config.value("LOG_FILE", std::string());
    // A negative size is clamped to 0 before the unsigned cast, so it cannot wrap to a huge value.
    log_settings.max_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, app->config.value("LOG_MAX_BYTES", 5242880)));
    log_settings.backup_count = static_cast<int>(app->config.value("LOG_BACKUP_COUNT", 3));
    log::configure(log_settings);

    auto& services = app->services;
    services.limiter = std::make_shared<RateLimiter>(app->config.value("RATE_LIMIT_ENABLED", true));

    fs::path root = cfg.storage_root;
    services.object_storage = std::make_shared<storage::ObjectStorage>(root);
    services.iam = std::make_shared<iam::IamService>(cfg.iam_config_path, static_cast<int>(cfg.auth_max_attempts),
                                                     static_cast<int>(cfg.auth_lockout_minutes), first_run_admin(),
                                                     log_from_service);
    services.bucket_policies = std::make_shared<bucket_policies::BucketPolicyStore>(cfg.bucket_policy_path);
    services.secret_store = std::make_shared<secret_store::EphemeralSecretStore>(cfg.secret_ttl_seconds);

    fs::path config_dir = root / ".harlix.sys" / "config";
    // This must run before the migrations, which write into config_dir; it throws if the directory
    // cannot be made.
    fs::create_directories(config_dir);
    migrate_config_file(config_dir / "connections.json",
                        {root / ".harlix.sys" / "connections.json", root / ".connections.json"});
    migrate_config_file(config_dir / "replication_rules.json",
                        {root / ".harlix.sys" / "replication_rules.json", root / ".replication_rules.json"});

    if (include_api) s3_api::register_routes(*app);
    if (include_ui && !include_api)
        app->route({"GET"}, "/", "root_redirect", [](http::Request& r) { return http::Response::redirect(r.script_root + "/ui/"); });
    // The moved unique_ptr leaves the Application where it is, so this raw pointer stays valid as
    // long as the app exists.
    const Application* self = app.get();
    app->route({"GET"}, "/healthz", "healthz", [self](http::Request&) { return healthz(*self); });
    return app;
}

std::unique_ptr<Application> create_api_app(const Overrides& overrides) { return create_app(overrides, true, false); }

std::unique_ptr<Application> create_ui_app(const Overrides& overrides) { return create_app(overrides, false, true); }

}  // namespace harlix::app
