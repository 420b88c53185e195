// Request bodies that only the handlers read, sent through the whole API as an admin: the Delete
// document of a multi-object delete, the JSON of a presign request and of a quota PUT, and the
// XML configuration documents as their PUT handlers take them. Any answer is fine; a crash, a
// sanitizer report or a 500 (an exception nobody mapped to an S3 error) is not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "app/application.hpp"
#include "app/http/request.hpp"
#include "app/logging.hpp"
#include "app/rate_limiter.hpp"
#include "bucket_policies/bucket_policy_store.hpp"
#include "iam/iam_service.hpp"
#include "s3_api/router.hpp"
#include "storage/object_storage.hpp"
#include "util/hash.hpp"
#include "util/stream.hpp"

using namespace harlix;
namespace fs = std::filesystem;

namespace {

constexpr const char* ADMIN_KEY = "AKIDFUZZADMIN0000001";
constexpr const char* ADMIN_SECRET = "fuzz-admin-secret-0123456789abcdef";

// One application over a scratch storage root for the whole run, with one empty bucket.
class Server {
public:
    Server() : root_(fs::temp_directory_path() / ("harlix-fuzz-" + util::random_hex(8))) {
        log::Settings quiet;
        quiet.level = log::Level::Critical;
        log::configure(quiet);
        fs::create_directories(root_);
        app_.include_api = true;
        app_.include_ui = false;
        app_.config = util::Json::object();
        app_.config["AWS_REGION"] = "us-east-1";
        app_.config["AWS_SERVICE"] = "s3";
        app_.config["API_BASE_URL"] = nullptr;
        app_.config["UI_PAGE_SIZE"] = 100;
        app_.services.object_storage = std::make_shared<storage::ObjectStorage>(root_);
        app_.services.iam = std::make_shared<iam::IamService>(root_ / ".harlix.sys" / "config" / "iam.json", 5, 15,
                                                              iam::FirstRunAdmin{ADMIN_KEY, ADMIN_SECRET});
        app_.services.bucket_policies = std::make_shared<bucket_policies::BucketPolicyStore>(
            root_ / ".harlix.sys" / "config" / "bucket_policies.json");
        app_.services.limiter = std::make_shared<app::RateLimiter>(false);
        s3_api::register_routes(app_);
        app_.services.object_storage->create_bucket("fuzz");
    }
    ~Server() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    int send(std::string method, std::string target, std::string content_type, std::string body) {
        http::Request r;
        r.method = std::move(method);
        r.target = std::move(target);
        auto q = r.target.find('?');
        r.raw_path = r.target.substr(0, q);
        if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
        r.path = r.raw_path;
        r.query = http::parse_query(r.raw_query);
        r.remote_addr = "127.0.0.1";
        r.host = "localhost:5000";
        r.headers.add("Host", r.host);
        r.headers.add("X-Access-Key", ADMIN_KEY);
        r.headers.add("X-Secret-Key", ADMIN_SECRET);
        if (!content_type.empty()) r.headers.add("Content-Type", content_type);
        r.content_length = body.size();
        r.set_body(std::make_unique<util::StringInputStream>(std::move(body)));
        return app_.handle(r).status;
    }

private:
    fs::path root_;
    app::Application app_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server;
    if (size == 0) return 0;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    int status = 0;
    switch (data[0] % 8) {
        case 0: status = server.send("POST", "/fuzz?delete", "application/xml", std::move(body)); break;
        case 1: status = server.send("POST", "/presign/fuzz/a/key.txt", "application/json", std::move(body)); break;
        case 2: status = server.send("PUT", "/fuzz?quota", "application/json", std::move(body)); break;
        case 3: status = server.send("PUT", "/fuzz?tagging", "application/xml", std::move(body)); break;
        case 4: status = server.send("PUT", "/fuzz?cors", "application/xml", std::move(body)); break;
        case 5: status = server.send("PUT", "/fuzz?lifecycle", "application/xml", std::move(body)); break;
        case 6: status = server.send("PUT", "/fuzz?encryption", "application/xml", std::move(body)); break;
        default: status = server.send("PUT", "/bucket-policy/fuzz", "application/json", std::move(body)); break;
    }
    if (status >= 500) std::abort();
    return 0;
}
