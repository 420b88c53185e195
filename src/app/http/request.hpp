#pragma once
#include <any>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/http/headers.hpp"
#include "util/stream.hpp"

namespace harlix::iam {
struct Principal;
}

namespace harlix::http {

// The outcome of verifying a request's signature: the principal it names (none when the
// signature is unusable), or the refusal.
struct SignatureCheck {
    std::shared_ptr<const iam::Principal> principal;
    std::exception_ptr failure;
};

// What one request carries through the layers: its id and start for the log and the response
// headers, the principal that authentication found (API only), and the signature's outcome: a
// signature costs several HMACs and a look at the users, so it is verified once per request.
struct RequestContext {
    std::string request_id;
    std::optional<std::chrono::steady_clock::time_point> start;
    std::shared_ptr<const iam::Principal> principal;
    std::optional<SignatureCheck> signature;
    // What a look at the request before its handler prepared for it (the S3 API: the object that
    // a plain read names, opened), for the handler to take over.
    std::any prepared;
};

// Thrown by a body stream when the body grows past the largest accepted size.
struct BodyTooLarge : std::runtime_error {
    BodyTooLarge() : std::runtime_error("request body too large") {}
};

using QueryList = std::vector<std::pair<std::string, std::string>>;

class Request {
public:
    std::string method;       // upper case, as sent
    std::string target;       // the request target exactly as on the request line
    std::string raw_path;     // the target up to "?", still percent-encoded
    std::string raw_query;    // the target after "?", still percent-encoded
    std::string path;         // raw_path percent-decoded
    QueryList query;          // decoded pairs in order; "+" is a space
    Headers headers;
    int http_version = 11;    // 10 or 11
    std::string remote_addr;  // after proxy handling
    std::string scheme = "http";
    std::string host;
    std::string script_root;  // X-Forwarded-Prefix
    std::optional<std::uint64_t> content_length;
    std::map<std::string, std::string> params;  // path parameters of the matched route
    std::string endpoint;                       // name of the matched route
    RequestContext context;

    bool has_query(std::string_view key) const;
    std::optional<std::string> query_value(std::string_view key) const;  // the first value

    // The body as a stream, read once. After buffered_body() or replace_body() it reads the
    // buffered or replacement data from its start.
    util::InputStream& body();
    // Reads the whole body into memory once and keeps it (small documents only).
    const std::string& buffered_body();
    // Swaps in another source for the body, e.g. a spooled copy after hashing.
    void replace_body(std::unique_ptr<util::InputStream> body);
    void set_body(std::unique_ptr<util::InputStream> body) { body_ = std::move(body); }
    std::unique_ptr<util::InputStream> take_body() { return std::move(body_); }

private:
    std::unique_ptr<util::InputStream> body_ = std::make_unique<util::StringInputStream>("");
    std::optional<std::string> buffered_;
};

// Parses "a=1&b=&c" into decoded pairs; malformed escapes are kept as written.
QueryList parse_query(std::string_view raw_query);

}  // namespace harlix::http
