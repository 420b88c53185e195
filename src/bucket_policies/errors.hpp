#pragma once
#include <stdexcept>
#include <string>

namespace harlix::bucket_policies {

// The invalid-value failure of the bucket-policy store: a refused policy document or a
// policy file that cannot be loaded. Front ends show the message.
class BucketPolicyError : public std::invalid_argument {
public:
    explicit BucketPolicyError(const std::string& message) : std::invalid_argument(message) {}
};

}  // namespace harlix::bucket_policies
