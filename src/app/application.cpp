/*
 * Runs each HTTP request through the application. handle() rewrites the address, scheme, host and
 * prefix from the last proxy hop, stamps an id and start time, and caps bodies of undeclared
 * length. It then calls dispatch() and turns escaped exceptions into 413 or 500 answers, before
 * adding CORS, request-id and duration headers. dispatch() refuses declared oversize bodies and
 * finds the route: the application's own routes first, then each registered group in order. It
 * answers preflights and 405s itself, runs the matched group's hooks, applies the rate limit, and
 * only then calls the handler.
 */
#include "app/application.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "app/logging.hpp"
#include "iam/principal.hpp"
#include "util/encoding.hpp"
#include "util/hash.hpp"

namespace harlix::app {
namespace {

// A body that refuses to yield more than the largest accepted request size, for bodies whose
// length was not declared up front (chunked transfer).
class LimitedStream final : public util::InputStream {
public:
    LimitedStream(std::unique_ptr<util::InputStream> inner, std::uint64_t limit)
        : inner_(std::move(inner)), limit_(limit) {}
    // Counts the bytes the inner stream returns. The read that pushes the total past the limit
    // throws instead of returning. With a limit of 10, reads of 6 and 4 pass, but reads of 6 and 6
    // throw on the second one.
    std::size_t read(char* buffer, std::size_t size) override {
        std::size_t n = inner_->read(buffer, size);
        total_ += n;
        if (total_ > limit_) throw http::BodyTooLarge();
        return n;
    }

private:
    std::unique_ptr<util::InputStream> inner_;
    std::uint64_t limit_;
    std::uint64_t total_ = 0;
};

// Takes the value the single trusted proxy appended: the last item of a comma-separated list.
std::optional<std::string> last_hop(const http::Headers& headers, std::string_view name) {
    auto v = headers.get(name);
    if (!v) return std::nullopt;
    std::string_view s = *v;
    auto comma = s.rfind(',');
    std::string_view last = util::trim(comma == std::string_view::npos ? s : s.substr(comma + 1));
    if (last.empty()) return std::nullopt;
    return std::string(last);
}

// Puts the separator only between items, so an empty vector gives "".
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += sep;
        out += i;
    }
    return out;
}

bool contains(const std::vector<std::string>& items, std::string_view v) {
    return std::find(items.begin(), items.end(), v) != items.end();
}

// A case-insensitive substring test over the whole Accept value.
bool accepts_html(const http::Request& request) {
    auto accept = util::ascii_lower(request.headers.get_or("Accept"));
    return accept.find("text/html") != std::string::npos || accept.find("application/xhtml+xml") != std::string::npos;
}

// Two decimals, so 3.456 ms prints as "3.46".
std::string format_ms(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", ms);
    return buf;
}

}  // namespace

// Stores the pattern with the group's prefix in front, plus the group name. A prefix "/ui" and a
// pattern "/buckets" give "/ui/buckets".
void RouteGroup::route(std::vector<std::string> methods, const std::string& pattern, std::string endpoint,
                       RouteHandler handler, std::optional<std::string> limit) {
    routes_.push_back(Route{std::move(methods), prefix_ + pattern, std::move(endpoint), std::move(handler),
                            std::move(limit), name_});
}

// Walks the pattern and the path together. Literal characters must match one for one. "{name}"
// captures up to the next '/', and "{name:path}" captures the rest of the path, slashes included.
// For example, "/{bucket}/{key:path}" on "/photos/a/b.jpg" gives bucket=photos and key=a/b.jpg.
// Every '{' in a pattern needs a closing '}'.
bool match_route(const std::string& pattern, const std::string& path, std::map<std::string, std::string>& params) {
    // find_route reuses one map for every route, so captures left by an earlier failed match are
    // dropped here.
    params.clear();
    std::size_t pi = 0, si = 0;
    while (pi < pattern.size()) {
        if (pattern[pi] == '{') {
            auto close = pattern.find('}', pi);
            std::string param = pattern.substr(pi + 1, close - pi - 1);
            pi = close + 1;
            auto colon = param.find(':');
            bool spans = colon != std::string::npos && param.substr(colon + 1) == "path";
            std::string name = param.substr(0, colon);
            std::size_t end;
            if (spans) {
                end = path.size();
            } else {
                end = path.find('/', si);
                if (end == std::string::npos) end = path.size();
            }
            if (end == si) return false;  // parameters are never empty
            params[name] = path.substr(si, end - si);
            si = end;
        } else {
            if (si >= path.size() || path[si] != pattern[pi]) return false;
            ++pi;
            ++si;
        }
    }
    if (si == path.size()) return true;
    // "/photos/" reaches the route "/{bucket}".
    return si + 1 == path.size() && path[si] == '/' && pattern.size() > 1;
}

void Application::register_group(RouteGroup group) { groups_.push_back(std::move(group)); }

void Application::route(std::vector<std::string> methods, const std::string& pattern, std::string endpoint,
                        RouteHandler handler, std::optional<std::string> limit) {
    app_routes_.route(std::move(methods), pattern, std::move(endpoint), std::move(handler), std::move(limit));
}

// An authenticated caller is limited by access key wherever it connects from. Anonymous callers
// are limited by address, and all callers with no known address share the "-" counter.
std::string Application::get_rate_limit_key(const http::Request& request) {
    if (request.context.principal) return request.context.principal->access_key;
    return request.remote_addr.empty() ? "-" : request.remote_addr;
}

// Every route whose pattern matches adds its methods to allowed, even after a winner is found, so
// the 405 and preflight Allow lists cover the whole path. The first route that fits wins, and HEAD
// also fits GET routes. Only the winner's params and endpoint are written into the request. The
// returned pointers point into app_routes_ and groups_.
Application::Match Application::find_route(http::Request& request) const {
    Match match;
    std::map<std::string, std::string> params;
    auto consider = [&](const RouteGroup& group) {
        for (const auto& route : group.routes_) {
            if (!match_route(route.pattern, request.path, params)) continue;
            for (const auto& m : route.methods) match.allowed.push_back(m);
            bool fits = contains(route.methods, request.method) ||
                        (request.method == "HEAD" && contains(route.methods, "GET"));
            if (fits && !match.route) {
                match.route = &route;
                match.group = &group;
                request.params = params;
                request.endpoint = route.endpoint;
            }
        }
    };
    consider(app_routes_);
    for (const auto& g : groups_) consider(g);
    return match;
}

// Runs first in handle(), so the log scope, the rate-limit key and later handlers all see the
// forwarded values.
void Application::apply_proxy_headers(http::Request& request) const {
    if (auto v = last_hop(request.headers, "X-Forwarded-For")) request.remote_addr = *v;
    if (auto v = last_hop(request.headers, "X-Forwarded-Proto")) request.scheme = *v;
    if (auto v = last_hop(request.headers, "X-Forwarded-Host")) request.host = *v;
    if (auto v = last_hop(request.headers, "X-Forwarded-Prefix")) request.script_root = *v;
}

http::Response Application::render_page(const std::string& name, const util::Json& context, int status) const {
    if (!templates) throw std::runtime_error("no page templates configured");
    return http::Response::html(status, templates->render(name, context));
}

// The detail appears only in debug mode. If rendering throws, including when no templates are
// configured, a fixed page is sent so an error answer is still produced.
http::Response Application::internal_error_page(const std::string& detail) const {
    util::Json context = util::Json::object();
    if (debug) context["detail"] = detail;
    try {
        return render_page("500.html", context, 500);
    } catch (const std::exception&) {
        return http::Response::html(500, "<!doctype html><title>500 Internal Server Error</title><h1>Internal Server Error</h1>\n");
    }
}

// An HTML page is sent only when the UI is on and the client accepts HTML. With the API also on,
// the path must also start with "/ui" or be "/". Every other case, including a failed render, gets
// plain text.
http::Response Application::not_found(const http::Request& request) const {
    bool page = include_ui && accepts_html(request) &&
                (!include_api || request.path.rfind("/ui", 0) == 0 || request.path == "/");
    if (page) {
        try {
            return render_page("404.html", util::Json::object({{"path", request.path}}), 404);
        } catch (const std::exception& e) {
            log::error(std::string("404 page failed: ") + e.what());
        }
    }
    return http::Response::text(404, "Not Found\n");
}

// A listed origin, or any origin when credentials_for_wildcard is set, is echoed back with
// credentials allowed. "Origin" is added to Vary once, using a case-insensitive check. A
// wildcard-only match without that flag gets "*" and no credentials.
void Application::apply_cors(const http::Request& request, http::Response& response) const {
    auto origin = request.headers.get("Origin");
    if (!origin || origin->empty()) return;
    bool listed = contains(cors.origins, *origin);
    bool wildcard = contains(cors.origins, "*");
    if (!listed && !wildcard) return;
    bool credentials = listed || cors.credentials_for_wildcard;
    if (credentials) {
        response.headers.set("Access-Control-Allow-Origin", std::string(*origin));
        response.headers.set("Access-Control-Allow-Credentials", "true");
        auto vary = response.headers.get_or("Vary");
        if (util::ascii_lower(vary).find("origin") == std::string::npos)
            response.headers.set("Vary", vary.empty() ? "Origin" : vary + ", Origin");
    } else {
        response.headers.set("Access-Control-Allow-Origin", "*");
    }
    if (request.method != "OPTIONS" && !cors.expose_headers.empty()) {
        // Browsers read a "*" literally on credentialed answers, so name this answer's headers.
        if (contains(cors.expose_headers, "*") && credentials) {
            // Collects this response's own header names, skipping CORS headers, Vary and
            // case-insensitive repeats. If none are left, the expose header is omitted.
            std::vector<std::string> names;
            std::set<std::string> seen;
            for (const auto& [name, value] : response.headers) {
                auto lower = util::ascii_lower(name);
                if (lower.rfind("access-control-", 0) == 0 || lower == "vary" || !seen.insert(lower).second) continue;
                names.push_back(name);
            }
            if (!names.empty()) response.headers.set("Access-Control-Expose-Headers", join(names, ", "));
        } else {
            response.headers.set("Access-Control-Expose-Headers", join(cors.expose_headers, ", "));
        }
    }
}

// Any OPTIONS request to a path some route matches is answered here, before hooks and the rate
// limiter, even without Origin. The std::set sorts and dedupes the methods: allowed {PUT, GET}
// gives "GET, HEAD, OPTIONS, PUT". A "*" in allow_headers echoes the headers the browser asked
// for.
std::optional<http::Response> Application::preflight(const http::Request& request, const Match& match) const {
    if (request.method != "OPTIONS" || match.allowed.empty()) return std::nullopt;
    std::set<std::string> allow(match.allowed.begin(), match.allowed.end());
    if (allow.count("GET")) allow.insert("HEAD");
    allow.insert("OPTIONS");
    auto response = http::Response::empty(200);
    response.headers.set("Allow", join(std::vector<std::string>(allow.begin(), allow.end()), ", "));
    if (request.headers.has("Origin") && request.headers.has("Access-Control-Request-Method")) {
        response.headers.set("Access-Control-Allow-Methods", join(cors.methods, ", "));
        auto asked = request.headers.get_or("Access-Control-Request-Headers");
        if (contains(cors.allow_headers, "*")) {
            if (!asked.empty()) response.headers.set("Access-Control-Allow-Headers", asked);
        } else if (!cors.allow_headers.empty()) {
            response.headers.set("Access-Control-Allow-Headers", join(cors.allow_headers, ", "));
        }
    }
    return response;
}

http::Response Application::dispatch(http::Request& request) {
    // Checked before routing, so any request whose declared length is too large gets a 413. The
    // connection is closed because the unread body is still on it.
    if (request.content_length && config.contains("MAX_CONTENT_LENGTH") &&
        *request.content_length > config["MAX_CONTENT_LENGTH"].get<std::uint64_t>()) {
        auto r = http::Response::text(413, "Request Entity Too Large\n");
        r.close_connection = true;
        return r;
    }
    Match match = find_route(request);
    if (auto r = preflight(request, match)) return std::move(*r);
    // A path with no matching route at all gets 404. A path whose routes exist but lack this
    // method gets 405, with the same Allow list a preflight would send.
    if (!match.route) {
        if (match.allowed.empty()) return not_found(request);
        std::set<std::string> allow(match.allowed.begin(), match.allowed.end());
        if (allow.count("GET")) allow.insert("HEAD");
        allow.insert("OPTIONS");
        auto r = http::Response::text(405, "Method Not Allowed\n");
        r.headers.set("Allow", join(std::vector<std::string>(allow.begin(), allow.end()), ", "));
        return r;
    }
    // The matched group's hooks run in order, and the first one that returns a response ends
    // dispatch. Rejections made here never count against the rate limit.
    for (const auto& hook : match.group->hooks_)
        if (auto r = hook(request)) return std::move(*r);

    if (services.limiter && services.limiter->enabled()) {
        // The route's own limit is used first, then RATELIMIT_DEFAULT, then "200 per minute". Text
        // that parse_rate_limit rejects means no limit is applied. Counters are kept per endpoint
        // and per rate-limit key.
        std::string limit_text = match.route->limit.value_or(config.value("RATELIMIT_DEFAULT", "200 per minute"));
        if (auto limit = parse_rate_limit(limit_text)) {
            if (!services.limiter->hit(*limit, match.route->endpoint, get_rate_limit_key(request)))
                return http::Response::text(429, "Too Many Requests: " + limit_text + "\n");
        }
    }
    return match.route->handler(request);
}

http::Response Application::handle(http::Request& request) {
    apply_proxy_headers(request);
    request.context.request_id = util::quick_uuid4_hex();
    request.context.start = std::chrono::steady_clock::now();
    log::RequestScope scope({request.context.request_id, request.method, request.path,
                             request.remote_addr.empty() ? "-" : request.remote_addr});
    log::info("Request started");

    // Declared lengths are checked in dispatch(). Chunked bodies are wrapped here, before any
    // handler reads them, so an overrun surfaces as BodyTooLarge.
    if (!request.content_length && config.contains("MAX_CONTENT_LENGTH"))
        request.set_body(std::make_unique<LimitedStream>(request.take_body(), config["MAX_CONTENT_LENGTH"].get<std::uint64_t>()));

    http::Response response;
    try {
        response = dispatch(request);
    } catch (const http::BodyTooLarge&) {
        response = http::Response::text(413, "Request Entity Too Large\n");
        response.close_connection = true;
    } catch (const std::exception& e) {
        log::error(std::string("Unhandled error: ") + e.what());
        response = internal_error_page(e.what());
    }

    // Applied to every answer, including 404, 405, 413, 429 and 500, so browsers can read error
    // responses too.
    apply_cors(request, response);
    double ms = 0.0;
    if (request.context.start)
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *request.context.start).count();
    // A request id the handler set itself is kept.
    if (!response.headers.has("X-Request-ID"))
        response.headers.set("X-Request-ID",
                             request.context.request_id.empty() ? util::quick_uuid4_hex() : request.context.request_id);
    log::info("Request completed");
    response.headers.set("X-Request-Duration-ms", format_ms(ms));
    return response;
}

}  // namespace harlix::app
