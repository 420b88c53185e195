#include "s3_api/json_body.hpp"

#include <nlohmann/json.hpp>

#include "util/encoding.hpp"

namespace harlix::s3_api {
namespace {

// Arrays and objects nest at most this deep in a request body. Real bodies nest a few levels; the
// JSON writers recurse once per level, so a body of a few hundred kilobytes of "[" would
// otherwise exhaust the stack when a bucket policy is stored or shown.
constexpr int MAX_JSON_DEPTH = 100;

bool nested_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
    auto semicolon = content_type.find(';');
    auto type = util::ascii_lower(util::trim(content_type.substr(0, semicolon)));
    return type == "application/json" || (type.size() > 5 && type.ends_with("+json"));
}

std::optional<util::Json> read_json_body(http::Request& request) {
    if (!is_json_media_type(request.headers.get_or("Content-Type"))) return std::nullopt;
    const std::string& body = request.buffered_body();
    if (body.empty() || nested_deeper_than(body, MAX_JSON_DEPTH)) return std::nullopt;
    try {
        return util::parse_json(body);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

http::Response _json_response(const util::Json& value, int status) {
    // nlohmann::json keeps object members in a sorted map: converting sorts every level.
    nlohmann::json sorted = nlohmann::json::parse(value.dump());
    return http::Response::json(status, sorted.dump(-1, ' ', true));
}

}  // namespace harlix::s3_api
