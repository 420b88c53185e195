/*
 * Gives Request lookups over its decoded query pairs, where keys compare exactly, unlike header
 * names. Also manages the single body stream, which can be read directly, read into memory once,
 * or replaced.
 */
#include "app/http/request.hpp"

#include "util/encoding.hpp"

namespace harlix::http {

bool Request::has_query(std::string_view key) const {
    for (const auto& [k, v] : query)
        if (k == key) return true;
    return false;
}

std::optional<std::string> Request::query_value(std::string_view key) const {
    for (const auto& [k, v] : query)
        if (k == key) return v;
    return std::nullopt;
}

util::InputStream& Request::body() { return *body_; }

const std::string& Request::buffered_body() {
    // The first read spends the stream, so body_ is swapped for a stream over the kept copy. After
    // that, body() starts again from the beginning.
    if (!buffered_) {
        buffered_ = body_->read_all();
        body_ = std::make_unique<util::StringInputStream>(*buffered_);
    }
    return *buffered_;
}

void Request::replace_body(std::unique_ptr<util::InputStream> body) {
    // The old copy is dropped so that a later buffered_body() reads the new source.
    buffered_.reset();
    body_ = std::move(body);
}

QueryList parse_query(std::string_view raw) {
    QueryList out;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view part = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        // Empty pieces from "&&" or a trailing "&" are skipped, and "c" without "=" gives an empty
        // value.
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string_view k = part.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
        auto dk = util::percent_decode(k, true);
        auto dv = util::percent_decode(v, true);
        // When an escape fails to decode, such as "%zz", the key or value is kept as written.
        out.emplace_back(dk ? *dk : std::string(k), dv ? *dv : std::string(v));
    }
    return out;
}

}  // namespace harlix::http
