/*
 * Exercises the request-handling layers of the application: the display filters for byte sizes and
 * timestamps, rate-limit text parsing and the fixed-window limiter, log line layout and size-based
 * log rotation, route pattern matching, and the full handling pipeline. The pipeline tests build
 * an Application, register handlers, and send hand-made requests through the file's call helper,
 * which goes straight to Application::handle without a network. They check routing by method, the
 * 405 Allow list, request ids, CORS headers and preflights, error conversion to 500, rate limiting
 * and the declared body-size limit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/application.hpp"
#include "app/filters.hpp"
#include "app/logging.hpp"
#include "app/rate_limiter.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"

using namespace harlix;
using namespace harlix::app;
namespace fs = std::filesystem;

TEST(Filters, FileSizeFormat) {
    // Each case pairs a byte count with its expected text; the unit changes only once the
    // magnitude reaches 1024. For example 1536 / 1024 = 1.5 gives "1.5 KB", while 1023 stays in
    // bytes. The sign is kept for negative input. The last case is 1024 PB, because PB is the
    // largest unit and does not roll over.
    struct Case { double bytes; const char* text; };
    for (const auto& c : std::vector<Case>{{0, "0 B"},
                                           {512, "512 B"},
                                           {1023, "1023 B"},
                                           {1024, "1.0 KB"},
                                           {1536, "1.5 KB"},
                                           {1048576, "1.0 MB"},
                                           {-2048, "-2.0 KB"},
                                           {1125899906842624.0 * 1024, "1024.0 PB"}})
        EXPECT_EQ(filesizeformat(c.bytes), c.text) << c.bytes;
}

TEST(Filters, TimestampToDatetime) {
    // Zero and a missing timestamp both mean "Never".
    EXPECT_EQ(timestamp_to_datetime(0, "UTC"), "Never");
    EXPECT_EQ(timestamp_to_datetime(std::nullopt, "UTC"), "Never");
    // The fraction of a second is dropped, and the UTC form carries a " UTC" suffix.
    EXPECT_EQ(timestamp_to_datetime(1740820542.7, "UTC"), "2025-03-01 09:15:42 UTC");
    // A known zone is shifted (here one hour ahead of UTC) and printed without a suffix; an
    // unknown zone falls back to the UTC form.
    EXPECT_EQ(timestamp_to_datetime(1740820542, "Europe/Berlin"), "2025-03-01 10:15:42");
    EXPECT_EQ(timestamp_to_datetime(1740820542, "Not/AZone"), "2025-03-01 09:15:42 UTC");
    // A value far outside the representable time range yields "Unknown" rather than an error.
    EXPECT_EQ(timestamp_to_datetime(1e20, "UTC"), "Unknown");
}

TEST(RateLimit, ParsesLimitTexts) {
    struct Case { const char* text; std::uint64_t count; long seconds; };
    // The count is multiplied into the unit, so "10 per 5 minutes" becomes 10 hits per 5 * 60 =
    // 300 seconds, and "5/hour" shows that a slash is accepted in place of "per".
    for (const auto& c : std::vector<Case>{{"200 per minute", 200, 60}, {"30 per second", 30, 1},
                                           {"5/hour", 5, 3600}, {"10 per 5 minutes", 10, 300}, {"1 per day", 1, 86400}}) {
        auto limit = parse_rate_limit(c.text);
        ASSERT_TRUE(limit) << c.text;
        EXPECT_EQ(limit->count, c.count);
        EXPECT_EQ(limit->period.count(), c.seconds);
    }
    // Rejected forms: an empty text, a missing count, a count in words, an unknown unit, and a
    // text without "per" or a slash.
    for (const char* bad : {"", "per minute", "ten per minute", "10 per fortnight", "10 minutes"})
        EXPECT_FALSE(parse_rate_limit(bad)) << bad;
}

TEST(RateLimit, CountsPerScopeAndKeyInFixedWindows) {
    RateLimiter limiter;
    RateLimit limit{3, std::chrono::seconds(60)};
    // t0 is an hour past the clock's epoch, so the offsets below stay inside one 60-second window
    // (0 and 59 s) or step into the next one (60 s).
    auto t0 = RateLimiter::Clock::time_point{} + std::chrono::hours(1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.hit(limit, "route", "alice", t0));
    // The fourth hit within the same window exceeds the count of 3.
    EXPECT_FALSE(limiter.hit(limit, "route", "alice", t0 + std::chrono::seconds(59)));
    EXPECT_TRUE(limiter.hit(limit, "route", "bob", t0));         // another key
    EXPECT_TRUE(limiter.hit(limit, "other-route", "alice", t0));  // another route
    // The counter for route/alice starts over in the next window even though the previous one was
    // exhausted.
    EXPECT_TRUE(limiter.hit(limit, "route", "alice", t0 + std::chrono::seconds(60)));  // next window

    // A limiter built with false never refuses, whatever the count.
    RateLimiter off(false);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(off.hit(limit, "route", "alice", t0));
}

TEST(Logging, LineLayout) {
    // The fields are request id, method, path and remote address, in that order.
    log::RequestFields fields{"0123456789abcdef0123456789abcdef", "PUT", "/photos/a.jpg", "10.0.0.1"};
    auto when = std::chrono::system_clock::now();
    std::string line = log::format_line(when, log::Level::Warning, fields, "hello");
    // time | level | id | method path | message, the time as "YYYY-MM-DD HH:MM:SS,mmm"
    ASSERT_GE(line.size(), 23u);
    // With the 23-character "YYYY-MM-DD HH:MM:SS,mmm" layout, index 10 is the date/time space and
    // index 19 is the comma before the milliseconds.
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[19], ',');
    EXPECT_EQ(line.substr(23), " | WARNING | 0123456789abcdef0123456789abcdef | PUT /photos/a.jpg | hello");
    // Default-constructed fields print "-" for the id, and "- -" for the method and path.
    EXPECT_EQ(log::format_line(when, log::Level::Info, {}, "x").substr(23), " | INFO | - | - - | x");
}

TEST(Logging, RotatesBeforeALineWouldReachTheLimit) {
    auto dir = fs::temp_directory_path() / ("harlix-log-" + util::random_hex(4));
    fs::create_directories(dir);
    auto path = dir / "app.log";
    {
        // The file has a 20-byte limit and keeps two backups. A write rotates first when the
        // current size plus the new line would reach 20 or more. Each rotation shifts .1 to .2 and
        // the live file to .1.
        log::RotatingFile file(path, 20, 2);
        file.write_line("0123456789\n");  // 11 bytes
        file.write_line("abcdefgh\n");    // 11 + 9 = 20 >= 20: rotates first
        file.write_line("ABCDEFGHIJ\n");  // 9 + 11 = 20: rotates again
        file.write_line("zz\n");          // 11 + 3 = 14: stays
    }
    EXPECT_EQ(util::read_file(path).value(), "ABCDEFGHIJ\nzz\n");
    EXPECT_EQ(util::read_file(dir / "app.log.1").value(), "abcdefgh\n");
    EXPECT_EQ(util::read_file(dir / "app.log.2").value(), "0123456789\n");
    EXPECT_FALSE(fs::exists(dir / "app.log.3"));
    {
        // Reopening picks up the existing 14-byte size, so the first write already rotates. The
        // old .2 is dropped, .1 moves to .2, and the 14-byte file becomes .1.
        log::RotatingFile file(path, 20, 2);
        file.write_line("0123456789\n");  // 14 + 11 >= 20: the oldest backup is dropped
    }
    EXPECT_EQ(util::read_file(dir / "app.log.2").value(), "abcdefgh\n");
    EXPECT_FALSE(fs::exists(dir / "app.log.3"));

    // A limit of 0 turns rotation off: ten 11-byte lines grow one file to 110 bytes.
    log::RotatingFile never(dir / "never.log", 0, 3);
    for (int i = 0; i < 10; ++i) never.write_line("0123456789\n");
    EXPECT_EQ(fs::file_size(dir / "never.log"), 110u);
    EXPECT_FALSE(fs::exists(dir / "never.log.1"));
    fs::remove_all(dir);
}

TEST(Routing, PatternMatching) {
    struct Case { const char* pattern; const char* path; bool matches; std::map<std::string, std::string> params; };
    // A plain {name} matches one non-empty segment, and a single trailing slash is tolerated.
    // {key:path} takes the whole rest, including slashes and spaces, but must not be empty.
    // Literal parts must match the whole segment, so "/healthzz" fails.
    std::vector<Case> cases = {
        {"/", "/", true, {}},
        {"/{bucket}", "/photos", true, {{"bucket", "photos"}}},
        {"/{bucket}", "/photos/", true, {{"bucket", "photos"}}},
        {"/{bucket}", "/", false, {}},
        {"/{bucket}", "/photos/a", false, {}},
        {"/{bucket}/{key:path}", "/photos/a/b c.jpg", true, {{"bucket", "photos"}, {"key", "a/b c.jpg"}}},
        {"/{bucket}/{key:path}", "/photos/", false, {}},
        {"/{bucket}/{key:path}", "/photos/dir/", true, {{"bucket", "photos"}, {"key", "dir/"}}},
        {"/bucket-policy/{bucket}", "/bucket-policy/photos", true, {{"bucket", "photos"}}},
        {"/healthz", "/healthz/", true, {}},
        {"/healthz", "/healthzz", false, {}},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> params;
        EXPECT_EQ(match_route(c.pattern, c.path, params), c.matches) << c.pattern << " " << c.path;
        if (c.matches) {
            EXPECT_EQ(params, c.params) << c.pattern << " " << c.path;
        }
    }
}

namespace {

// Path, target and raw path are set to the same text, and the remote address is fixed to loopback,
// so the handlers and the limiter see a consistent request.
http::Response call(Application& app, std::string method, std::string path, http::Headers headers = {}) {
    http::Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    r.raw_path = path;
    r.headers = std::move(headers);
    r.remote_addr = "127.0.0.1";
    return app.handle(r);
}

}  // namespace

TEST(Pipeline, FixedRoutesWinOnlyWhenTheMethodFits) {
    Application app;
    app.include_ui = false;
    RouteGroup group("s3_api");
    // The presign route accepts only POST; its path would also fit the object pattern below.
    group.route({"POST"}, "/presign/{bucket}/{key:path}", "presign", [](http::Request& r) {
        return http::Response::text(200, "presign " + r.params["bucket"] + " " + r.params["key"]);
    });
    group.route({"GET", "PUT"}, "/{bucket}/{key:path}", "object", [](http::Request& r) {
        return http::Response::text(200, "object " + r.params["bucket"] + " " + r.params["key"]);
    });
    app.register_group(std::move(group));

    EXPECT_EQ(std::get<std::string>(call(app, "POST", "/presign/photos/a.jpg").body), "presign photos a.jpg");
    // For GET the POST-only route is skipped and the object route wins, reading "presign" as the
    // bucket and the rest as the key.
    EXPECT_EQ(std::get<std::string>(call(app, "GET", "/presign/photos/a.jpg").body), "object presign photos/a.jpg");
    auto r = call(app, "DELETE", "/presign/photos/a.jpg");
    EXPECT_EQ(r.status, 405);
    // No matching route accepts DELETE. The 405 lists the union of both routes' methods, plus HEAD
    // and OPTIONS, sorted.
    EXPECT_EQ(r.headers.get_or("Allow"), "GET, HEAD, OPTIONS, POST, PUT");
    EXPECT_EQ(call(app, "GET", "/").status, 404);
}

TEST(Pipeline, RequestIdsCorsAndErrors) {
    Application app;
    app.include_ui = false;
    // The CORS fields in order are origins, methods, allowed headers, exposed headers and the
    // credentials flag; with credentials on, the "*" origin is answered by echoing the caller's
    // Origin.
    app.cors = CorsSettings{{"*"}, {"GET", "PUT"}, {"*"}, {"*"}, true};
    app.route({"GET"}, "/own-id", "own", [](http::Request&) {
        auto r = http::Response::text(200, "x");
        r.headers.set("X-Request-ID", "mine");
        r.headers.set("ETag", "\"abc\"");
        return r;
    });
    app.route({"GET"}, "/boom", "boom", [](http::Request&) -> http::Response { throw std::runtime_error("kaput"); });

    auto own = call(app, "GET", "/own-id", [] { http::Headers h; h.set("Origin", "https://example.org"); return h; }());
    // A request id set by the handler is kept, while the duration header is still added.
    EXPECT_EQ(own.headers.get_or("X-Request-ID"), "mine");
    EXPECT_TRUE(own.headers.has("X-Request-Duration-ms"));
    EXPECT_EQ(own.headers.get_or("Access-Control-Allow-Origin"), "https://example.org");
    EXPECT_EQ(own.headers.get_or("Access-Control-Allow-Credentials"), "true");
    EXPECT_NE(own.headers.get_or("Access-Control-Expose-Headers").find("ETag"), std::string::npos);

    auto boom = call(app, "GET", "/boom");
    EXPECT_EQ(boom.status, 500);
    // An exception in a handler becomes a 500 that still carries a generated 32-character request
    // id.
    EXPECT_EQ(boom.headers.get_or("X-Request-ID").size(), 32u);

    http::Headers pre;
    pre.set("Origin", "https://example.org");
    pre.set("Access-Control-Request-Method", "PUT");
    pre.set("Access-Control-Request-Headers", "x-amz-date, authorization");
    auto p = call(app, "OPTIONS", "/own-id", pre);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.headers.get_or("Access-Control-Allow-Methods"), "GET, PUT");
    // With allowed headers "*", the preflight echoes the requested headers, and the allowed
    // methods come from the CORS settings.
    EXPECT_EQ(p.headers.get_or("Access-Control-Allow-Headers"), "x-amz-date, authorization");
}

TEST(Pipeline, ConsoleGrantsCredentialsOnlyToListedOrigins) {
    Application app;
    app.route({"GET"}, "/x", "x", [](http::Request&) { return http::Response::text(200, "x"); });
    http::Headers h;
    h.set("Origin", "https://evil.example");

    // With origins "*" and credentials off, the literal "*" is returned and no credentials header
    // is sent.
    app.cors = CorsSettings{{"*"}, {"GET"}, {"*"}, {"*"}, false};
    auto wildcard = call(app, "GET", "/x", h);
    EXPECT_EQ(wildcard.headers.get_or("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(wildcard.headers.has("Access-Control-Allow-Credentials"));

    // Once origins are listed, an unlisted Origin gets no Allow-Origin at all. A listed one is
    // echoed and granted credentials even though the credentials flag is still false.
    app.cors.origins = {"https://console.example"};
    EXPECT_FALSE(call(app, "GET", "/x", h).headers.has("Access-Control-Allow-Origin"));
    h.set("Origin", "https://console.example");
    auto listed = call(app, "GET", "/x", h);
    EXPECT_EQ(listed.headers.get_or("Access-Control-Allow-Origin"), "https://console.example");
    EXPECT_EQ(listed.headers.get_or("Access-Control-Allow-Credentials"), "true");
}

TEST(Pipeline, RateLimitAndDeclaredBodySize) {
    Application app;
    // The body limit is 10 bytes; "2 per minute" on the route lets two requests through before the
    // third gets 429.
    app.config["MAX_CONTENT_LENGTH"] = 10;
    app.services.limiter = std::make_shared<RateLimiter>();
    app.route({"GET", "PUT"}, "/limited", "limited", [](http::Request&) { return http::Response::text(200, "ok"); },
              "2 per minute");
    EXPECT_EQ(call(app, "GET", "/limited").status, 200);
    EXPECT_EQ(call(app, "GET", "/limited").status, 200);
    EXPECT_EQ(call(app, "GET", "/limited").status, 429);

    // Built by hand to declare an 11-byte body without sending one; a length above the 10-byte
    // limit is refused with 413.
    http::Request big;
    big.method = "PUT";
    big.path = big.target = big.raw_path = "/limited";
    big.content_length = 11;
    auto r = app.handle(big);
    EXPECT_EQ(r.status, 413);
}
