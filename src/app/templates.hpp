#pragma once
// HTML page templates (mustache) from the installation's templates/ folder.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "util/json.hpp"

namespace harlix::app {

class TemplateRenderer {
public:
    explicit TemplateRenderer(std::filesystem::path directory) : directory_(std::move(directory)) {}
    // Renders `name` (e.g. "404.html") with the values of a JSON object; throws when the
    // template is missing.
    std::string render(const std::string& name, const util::Json& context) const;

private:
    std::filesystem::path directory_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::string> cache_;
};

}  // namespace harlix::app
