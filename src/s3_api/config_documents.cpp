/*
 * Holds the shared helpers of the configuration documents: a stricter XML reader for request
 * bodies, a signed decimal parser, and the readings of stored JSON values as text and as set or
 * unset. Each is a free function with no shared state.
 */
#include "s3_api/config_documents.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "util/encoding.hpp"

namespace harlix::s3_api {

ParsedDocument parse_config_document(std::string_view body) {
    ParsedDocument parsed;
    if (!is_utf8(body)) {
        parsed.error = "Invalid UTF-8";
        return parsed;
    }
    auto document = std::make_unique<pugi::xml_document>();
    // The same reading as parse_xml (DOCTYPE skipped, only the built-in entities and character
    // references expanded), plus white-space-only text that is an element's only content.
    unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_fragment;
    auto result = document->load_buffer(body.data(), body.size(), options, pugi::encoding_utf8);
    if (!result) {
        parsed.error = std::string(result.description()) + " at offset " + std::to_string(result.offset);
        return parsed;
    }
    // A fragment parse allows several top-level nodes, so the single root element and the absence
    // of loose text are checked by hand.
    int roots = 0;
    for (auto child : document->children()) {
        if (child.type() == pugi::node_element) ++roots;
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            parsed.error = "Text outside the document element";
            return parsed;
        }
    }
    if (roots == 0) {
        parsed.error = "No document element found";
        return parsed;
    }
    if (roots > 1) {
        parsed.error = "More than one document element";
        return parsed;
    }
    parsed.document = std::move(document);
    return parsed;
}

std::optional<std::int64_t> parse_decimal_integer(std::string_view text) {
    text = util::trim(text);
    // One sign at most, then digits only.
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_blank(std::string_view body) { return util::trim(body).empty(); }

std::string json_text(const util::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number()) return value.dump();
    return {};
}

bool json_truthy(const util::Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    // Floats are tested before integers so that 0.5 is not read as the integer 0.
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_number()) return value.get<std::int64_t>() != 0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return !value.empty();
}

}  // namespace harlix::s3_api
