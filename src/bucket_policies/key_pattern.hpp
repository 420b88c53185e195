#pragma once
// Shell-style wildcards over a whole object key: "*" any run (slashes included), "?" one
// character, "[abc]" / "[a-z]" / "[!abc]" one character of / outside a set. Case-sensitive;
// a backslash is an ordinary character, and so is a "[" that is never closed.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harlix::bucket_policies {

class KeyPattern {
public:
    explicit KeyPattern(std::string_view pattern);

    bool matches(std::string_view key) const;
    const std::string& text() const { return text_; }

private:
    struct Token {
        enum class Kind { literal, any, star, set } kind;
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
    };
    static bool token_matches(const Token& token, char32_t c);

    std::string text_;
    std::vector<Token> tokens_;
};

}  // namespace harlix::bucket_policies
