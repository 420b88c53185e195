#pragma once
// One server process's application: configuration map, services, route groups and the
// cross-cutting layers every request passes through.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/http/request.hpp"
#include "app/http/response.hpp"
#include "app/rate_limiter.hpp"
#include "app/services.hpp"
#include "app/templates.hpp"
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace harlix::app {

using RouteHandler = std::function<http::Response(http::Request&)>;
// A before-request hook; an answer it returns ends the request there.
using Hook = std::function<std::optional<http::Response>(http::Request&)>;

struct Route {
    std::vector<std::string> methods;  // HEAD is served by a GET route
    std::string pattern;               // "/{bucket}", "/{bucket}/{key:path}" (spans slashes)
    std::string endpoint;              // name; also the rate-limit scope
    RouteHandler handler;
    std::optional<std::string> limit;  // "240 per minute"; nothing: the default limit
    std::string group;                 // owning route group, "" for application routes
};

class RouteGroup {
public:
    RouteGroup(std::string name, std::string prefix = "") : name_(std::move(name)), prefix_(std::move(prefix)) {}
    void route(std::vector<std::string> methods, const std::string& pattern, std::string endpoint,
               RouteHandler handler, std::optional<std::string> limit = std::nullopt);
    void before_request(Hook hook) { hooks_.push_back(std::move(hook)); }
    const std::string& name() const { return name_; }
    const std::string& prefix() const { return prefix_; }
    bool csrf_exempt = false;

private:
    friend class Application;
    std::string name_;
    std::string prefix_;
    std::vector<Route> routes_;
    std::vector<Hook> hooks_;
};

// Matches a decoded path against a route pattern, filling `params`. A pattern without a
// spanning parameter also accepts one trailing slash.
bool match_route(const std::string& pattern, const std::string& path, std::map<std::string, std::string>& params);

struct CorsSettings {
    std::vector<std::string> origins;
    std::vector<std::string> methods;
    std::vector<std::string> allow_headers;
    std::vector<std::string> expose_headers;
    // The API answers any allowed origin with credentials (a "*" echoes the request's Origin);
    // the console grants credentials only to origins listed by name, since its session is a cookie.
    bool credentials_for_wildcard = true;
};

class Application {
public:
    util::Json config = util::Json::object();
    Services services;
    std::shared_ptr<TemplateRenderer> templates;
    CorsSettings cors;
    bool include_api = true;
    bool include_ui = true;
    bool debug = false;
    // Requests cheap enough to answer on the server's I/O thread (set by the API's routes).
    std::function<bool(http::Request&)> quick_request;

    void register_group(RouteGroup group);
    void route(std::vector<std::string> methods, const std::string& pattern, std::string endpoint,
               RouteHandler handler, std::optional<std::string> limit = std::nullopt);

    // The whole pipeline for one request; never throws.
    http::Response handle(http::Request& request);

    // The rate-limit key of a request: the principal's access key, else the client address.
    static std::string get_rate_limit_key(const http::Request& request);

    // An HTML page from the templates folder.
    http::Response render_page(const std::string& name, const util::Json& context, int status) const;
    http::Response internal_error_page(const std::string& detail) const;

private:
    struct Match {
        const Route* route = nullptr;
        const RouteGroup* group = nullptr;
        std::vector<std::string> allowed;  // methods of routes whose path matched
    };
    Match find_route(http::Request& request) const;
    http::Response dispatch(http::Request& request);
    http::Response not_found(const http::Request& request) const;
    void apply_proxy_headers(http::Request& request) const;
    void apply_cors(const http::Request& request, http::Response& response) const;
    std::optional<http::Response> preflight(const http::Request& request, const Match& match) const;

    std::vector<RouteGroup> groups_;
    RouteGroup app_routes_{""};
};

}  // namespace harlix::app
