#pragma once
// A complete API application over a scratch storage root, driven in process: requests are built
// as the HTTP server would build them and go through the whole pipeline (hooks, routing, rate
// limits, handlers). The clock is set by hand.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "app/http/request.hpp"
#include "app/logging.hpp"
#include "app/rate_limiter.hpp"
#include "bucket_policies/bucket_policy_store.hpp"
#include "iam/iam_service.hpp"
#include "s3_api/api.hpp"
#include "s3_api/router.hpp"
#include "s3_api/sigv4.hpp"
#include "storage/object_storage.hpp"
#include "util/encoding.hpp"
#include "util/hash.hpp"

namespace harlix::s3_test {

namespace fs = std::filesystem;

inline constexpr const char* ADMIN_KEY = "AKIDADMIN0000000001";
inline constexpr const char* ADMIN_SECRET = "admin-secret-0123456789abcdefghij";

class ScratchDir {
public:
    ScratchDir() : path_(fs::temp_directory_path() / ("harlix-s3-test-" + util::random_hex(8))) {
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// 2024-01-02T03:04:05Z, the moment the signing examples below are made at.
inline std::chrono::system_clock::time_point test_epoch() {
    using namespace std::chrono;
    return sys_days{year{2024} / 1 / 2} + hours(3) + minutes(4) + seconds(5);
}

// A request as the HTTP server hands it over.
inline http::Request make_request(std::string method, std::string target,
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::string body = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    auto q = r.target.find('?');
    r.raw_path = r.target.substr(0, q);
    if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
    r.path = util::percent_decode(r.raw_path).value_or(r.raw_path);
    r.query = http::parse_query(r.raw_query);
    r.remote_addr = "127.0.0.1";
    r.host = "localhost:5000";
    bool has_host = false;
    for (auto& [name, value] : headers) {
        if (util::iequals(name, "Host")) {
            has_host = true;
            r.host = value;
        }
        r.headers.add(name, value);
    }
    if (!has_host) r.headers.add("Host", r.host);
    if (!body.empty()) r.content_length = body.size();
    r.set_body(std::make_unique<util::StringInputStream>(std::move(body)));
    return r;
}

// A body stream that counts what was taken from it, to show a body is read only once.
class CountingStream final : public util::InputStream {
public:
    CountingStream(std::string data, std::size_t& reads) : data_(std::move(data)), reads_(reads) {}
    std::size_t read(char* buffer, std::size_t size) override {
        std::size_t n = std::min(size, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, n, buffer);
        pos_ += n;
        reads_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
    std::size_t& reads_;
};

class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        log::Settings quiet;
        quiet.level = log::Level::Warning;
        log::configure(quiet);
        build();
    }

    // Builds the application; tests that need other settings change `settings` and call it again.
    void build() {
        app_ = std::make_unique<app::Application>();
        app_->include_api = true;
        app_->include_ui = false;
        app_->config = util::Json::object();
        app_->config["AWS_REGION"] = "us-east-1";
        app_->config["AWS_SERVICE"] = "s3";
        app_->config["API_BASE_URL"] = nullptr;
        app_->config["UI_PAGE_SIZE"] = 100;
        for (const auto& item : settings.items()) app_->config[item.key()] = item.value();
        fs::path root = dir_.path() / "data";
        fs::create_directories(root);
        app_->services.object_storage = std::make_shared<storage::ObjectStorage>(root);
        app_->services.iam = std::make_shared<iam::IamService>(root / ".harlix.sys" / "config" / "iam.json", 5, 15,
                                                               iam::FirstRunAdmin{ADMIN_KEY, ADMIN_SECRET});
        app_->services.bucket_policies =
            std::make_shared<bucket_policies::BucketPolicyStore>(root / ".harlix.sys" / "config" / "bucket_policies.json");
        app_->services.limiter = std::make_shared<app::RateLimiter>(false);
        s3_api::register_routes(*app_, [this] { return now; });
        api_ = std::make_unique<s3_api::Api>(*app_, [this] { return now; });
    }

    http::Response send(http::Request& request) { return app_->handle(request); }
    http::Response send(http::Request&& request) { return app_->handle(request); }

    iam::IamService& iam() { return *app_->services.iam; }
    storage::ObjectStore& storage() { return *app_->services.object_storage; }
    bucket_policies::BucketPolicyStore& policies() { return *app_->services.bucket_policies; }

    // Adds a user with the given policies (JSON list) and returns its access key.
    std::string add_user(const std::string& access_key, const std::string& secret, const util::Json& policies) {
        iam::NewUser user;
        user.access_key = access_key;
        user.secret_key = secret;
        user.display_name = access_key;
        user.policies = policies;
        return iam().create_user(user).access_key;
    }

    static std::string body_of(const http::Response& r) {
        if (auto* s = std::get_if<std::string>(&r.body)) return *s;
        return {};
    }

    std::chrono::system_clock::time_point now = test_epoch();
    util::Json settings = util::Json::object();
    ScratchDir dir_;
    std::unique_ptr<app::Application> app_;
    std::unique_ptr<s3_api::Api> api_;
};

// Signs a request in the Authorization header the way SDKs do, using the canonical helpers
// (whose own correctness the known-answer tests show).
struct HeaderSigner {
    std::string access_key = ADMIN_KEY;
    std::string secret_key = ADMIN_SECRET;
    std::string region = "us-east-1";
    std::string date_stamp;  // empty: the first 8 characters of the request time
    std::vector<std::string> signed_headers = {"host", "x-amz-content-sha256", "x-amz-date"};
    // The body's digest for a request sent without X-Amz-Content-Sha256; empty: buffer and hash it.
    std::string body_hash;

    // Adds X-Amz-Date (unless `date_header` names another header) and, when given,
    // X-Amz-Content-Sha256, then the Authorization header.
    void sign(http::Request& r, const std::string& amz_date, std::optional<std::string> payload_hash,
              const std::string& date_header = "X-Amz-Date") const {
        r.headers.set(date_header, amz_date);
        if (payload_hash) r.headers.set("X-Amz-Content-Sha256", *payload_hash);
        std::string names, headers;
        for (const auto& n : signed_headers) {
            names += (names.empty() ? "" : ";") + n;
            headers += n + ":" + s3_api::collapse_whitespace(s3_api::signing_header_value(r, n)) + "\n";
        }
        std::string stamp = date_stamp.empty() ? amz_date.substr(0, 8) : date_stamp;
        std::string hash = payload_hash ? *payload_hash
                                        : !body_hash.empty() ? body_hash
                                                             : util::sha256_hex(r.buffered_body());
        std::string canonical = s3_api::canonical_request(r.method, s3_api::request_canonical_uri(r),
                                                          s3_api::canonical_query(r.query), headers, names, hash);
        std::string scope = s3_api::credential_scope(stamp, region, "s3");
        std::string signature = s3_api::compute_signature(s3_api::_get_signature_key(secret_key, stamp, region, "s3"),
                                                          s3_api::string_to_sign(amz_date, scope, canonical));
        r.headers.set("Authorization", "AWS4-HMAC-SHA256 Credential=" + access_key + "/" + scope +
                                           ", SignedHeaders=" + names + ", Signature=" + signature);
    }
};

}  // namespace harlix::s3_test
