#pragma once
#include <stdexcept>
#include <string>

namespace harlix::iam {

// The one failure of the user service. Its message is shown to clients and console users as is.
class IamError : public std::runtime_error {
public:
    explicit IamError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace harlix::iam
