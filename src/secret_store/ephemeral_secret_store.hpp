#pragma once
// Holds a value in memory for a short time and hands it out once: how the console shows a new
// secret key exactly once without putting it in an address.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace harlix::secret_store {

class EphemeralSecretStore {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Clock = std::function<TimePoint()>;

    // `default_ttl_seconds` below 1 becomes 1.
    explicit EphemeralSecretStore(long long default_ttl_seconds = 300, Clock clock = {});

    EphemeralSecretStore(const EphemeralSecretStore&) = delete;
    EphemeralSecretStore& operator=(const EphemeralSecretStore&) = delete;

    // Keeps `payload` until now + `ttl` (the default lifetime when absent or zero) and returns
    // the token that redeems it: 22 characters of URL-safe Base64.
    std::string remember(util::Json payload, std::optional<std::chrono::seconds> ttl = std::nullopt);

    // Takes the entry out, whatever its state. Its payload when it existed and has not expired;
    // nothing for an empty, unknown, used or expired token.
    std::optional<util::Json> pop(std::string_view token);

    // Forgets every expired entry.
    void purge_expired();

    std::chrono::seconds default_ttl() const { return default_ttl_; }

private:
    struct Entry {
        util::Json payload;
        TimePoint expires;
    };

    std::chrono::seconds default_ttl_;
    Clock clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace harlix::secret_store
