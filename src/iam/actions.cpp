/*
 * Maps action spellings to canonical names: normalize_action trims and lowercases, keeps "*",
 * swaps an alias for its action through a hash map, then accepts the result only when a binary
 * search finds it in the sorted ALLOWED_ACTIONS.
 */
#include "iam/actions.hpp"

#include <algorithm>
#include <unordered_map>

#include "util/encoding.hpp"

namespace harlix::iam {

std::optional<std::string_view> lookup_action_alias(std::string_view lowered) {
    // Built from ACTION_ALIASES on the first call and kept for the life of the process.
    static const auto table = [] {
        std::unordered_map<std::string_view, std::string_view> m;
        for (const auto& entry : ACTION_ALIASES) m.emplace(entry.alias, entry.action);
        return m;
    }();
    auto it = table.find(lowered);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

bool is_allowed_action(std::string_view action) {
    return std::binary_search(ALLOWED_ACTIONS.begin(), ALLOWED_ACTIONS.end(), action);
}

std::string normalize_action(std::string_view spelling) {
    if (spelling.empty()) return {};
    std::string lowered = util::ascii_lower(util::trim(spelling));
    if (lowered == "*") return lowered;
    if (auto canonical = lookup_action_alias(lowered)) lowered = std::string(*canonical);
    if (!is_allowed_action(lowered)) return {};
    return lowered;
}

}  // namespace harlix::iam
