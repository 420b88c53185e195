/*
 * Keeps header fields as a vector of name/value pairs and answers every lookup with a linear,
 * case-insensitive scan. Duplicate names are allowed, so get returns the first match and set
 * collapses them into one field.
 */
#include "app/http/headers.hpp"

#include <algorithm>

#include "util/encoding.hpp"

namespace harlix::http {

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (util::iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::string Headers::get_or(std::string_view name, std::string_view fallback) const {
    auto v = get(name);
    return std::string(v ? *v : fallback);
}

void Headers::set(std::string_view name, std::string value) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        // The first match keeps its position and its name spelling and takes the new value. Later
        // fields with that name are erased, so "Accept" followed by "accept" becomes one field.
        if (util::iequals(it->first, name)) {
            it->second = std::move(value);
            fields_.erase(std::remove_if(it + 1, fields_.end(),
                                         [&](const Field& f) { return util::iequals(f.first, name); }),
                          fields_.end());
            return;
        }
    }
    fields_.emplace_back(std::string(name), std::move(value));
}

// Appends without checking, so earlier fields with the same name remain.
void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return util::iequals(f.first, name); }),
                  fields_.end());
}

}  // namespace harlix::http
