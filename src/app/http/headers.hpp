#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harlix::http {

// HTTP header fields in arrival order; names compare case-insensitively.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    std::optional<std::string_view> get(std::string_view name) const;  // the first field of that name
    std::string get_or(std::string_view name, std::string_view fallback = {}) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    void set(std::string_view name, std::string value);  // replaces every field of that name
    void add(std::string name, std::string value);
    void remove(std::string_view name);

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }

private:
    std::vector<Field> fields_;
};

}  // namespace harlix::http
