/*
 * Keeps JSON payloads in a mutex-guarded map under random tokens, each with an expiry fixed from
 * the injected clock when it is remembered. pop extracts the entry before checking the expiry, so
 * a token redeems at most once and an expired entry is dropped when it is asked for. purge_expired
 * sweeps entries that nobody redeems.
 */
#include "secret_store/ephemeral_secret_store.hpp"

#include <algorithm>

#include "util/encoding.hpp"
#include "util/hash.hpp"

namespace harlix::secret_store {

// An empty clock falls back to system_clock::now.
EphemeralSecretStore::EphemeralSecretStore(long long default_ttl_seconds, Clock clock)
    : default_ttl_(std::max(default_ttl_seconds, 1LL)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::string EphemeralSecretStore::remember(util::Json payload, std::optional<std::chrono::seconds> ttl) {
    // A negative ttl is kept as given, so that entry is already expired when it is stored.
    const std::chrono::seconds lifetime = ttl && ttl->count() != 0 ? *ttl : default_ttl_;
    std::lock_guard lock(mutex_);
    const TimePoint expires = clock_() + lifetime;
    for (;;) {
        std::string token = util::base64url_encode(util::random_bytes(16));
        // 128 random bits do not collide in practice; never overwrite an entry if they did.
        if (entries_.contains(token)) continue;
        entries_.emplace(token, Entry{std::move(payload), expires});
        return token;
    }
}

std::optional<util::Json> EphemeralSecretStore::pop(std::string_view token) {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto node = entries_.extract(std::string(token));
    if (node.empty()) return std::nullopt;
    // The test is strictly less-than: an entry whose expiry equals the current time is still
    // handed out.
    if (node.mapped().expires < clock_()) return std::nullopt;
    return std::move(node.mapped().payload);
}

void EphemeralSecretStore::purge_expired() {
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_();
    std::erase_if(entries_, [now](const auto& item) { return item.second.expires < now; });
}

}  // namespace harlix::secret_store
