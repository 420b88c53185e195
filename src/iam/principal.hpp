#pragma once
// The identity a request runs as, and the grants it carries. Kept free of heavy includes:
// every request context holds one of these.
#include <set>
#include <string>
#include <vector>

namespace harlix::iam {

// One grant: a set of canonical action names on one bucket, or on every bucket ("*").
struct Policy {
    std::string bucket;                // lowercase bucket name, or "*"
    std::set<std::string> actions;     // canonical names; never empty, never "*"

    bool operator==(const Policy&) const = default;
};

// An authenticated identity. A snapshot: a later reload of the users does not change it.
struct Principal {
    std::string access_key;
    std::string display_name;
    std::vector<Policy> policies;      // in the user's order

    bool operator==(const Principal&) const = default;
};

}  // namespace harlix::iam
