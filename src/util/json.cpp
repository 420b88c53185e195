/*
 * Serialises nlohmann ordered_json in the two on-disk styles and reads storage documents back.
 * write_compact walks objects and arrays itself so that its separators carry a space. It hands
 * keys and scalars to dump, which does the quoting and escaping.
 */
#include "util/json.hpp"

#include <nlohmann/json.hpp>

#include "util/fs.hpp"

namespace harlix::util {
namespace {

void write_compact(const Json& v, std::string& out) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [k, member] : v.items()) {
            if (!first) out += ", ";
            first = false;
            // Wrapping the key in a Json lets dump quote and escape it exactly like a string
            // value, ASCII-only because of the third argument.
            out += Json(k).dump(-1, ' ', true);
            out += ": ";
            write_compact(member, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : v) {
            if (!first) out += ", ";
            first = false;
            write_compact(element, out);
        }
        out += ']';
    } else {
        out += v.dump(-1, ' ', true);
    }
}

}  // namespace

std::string to_storage_json(const Json& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

std::string to_config_json(const Json& value) { return value.dump(2, ' ', true); }

Json parse_json(std::string_view text) { return Json::parse(text.begin(), text.end()); }

Json read_storage_json(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return Json::object();
    // With exceptions turned off, malformed text comes back as a discarded value instead of
    // throwing.
    Json parsed = Json::parse(text->begin(), text->end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
    return parsed;
}

}  // namespace harlix::util
