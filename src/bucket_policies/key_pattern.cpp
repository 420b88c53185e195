/*
 * Compiles a wildcard pattern into a token list once, then matches keys against it after decoding
 * both into code points. The constructor merges runs of stars and turns bracket expressions into
 * sets of inclusive ranges. matches walks the tokens and the key characters together and
 * backtracks only to the most recent star.
 */
#include "bucket_policies/key_pattern.hpp"

#include <cstddef>

namespace harlix::bucket_policies {
namespace {

// Keys and patterns are matched character by character, not byte by byte, so "?" takes one
// whole UTF-8 character. A byte that is not valid UTF-8 stands for itself (mapped into the
// lone-surrogate range, where no decoded character can land).
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t cp = 0;
        // The lead byte decides the sequence length; a stray continuation byte, or a byte of 0xF8
        // or above, leaves the length at 0 and counts as invalid.
        if (b0 < 0x80) {
            length = 1;
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            length = 2;
            cp = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3;
            cp = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4;
            cp = b0 & 0x07;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (valid) {
            static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
            // Overlong forms, values above 0x10FFFF and encoded surrogates are rejected; for
            // example, C0 80 decodes to 0, which is below the two-byte minimum 0x80.
            valid = cp >= kMinimum[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (!valid) {
            // Only the lead byte is consumed, and the bytes after it are decoded on their own.
            // Because b0 is at least 0x80 here, the result stays within DC80 to DCFF.
            out.push_back(0xDC00 + b0);
            ++i;
        } else {
            out.push_back(cp);
            i += length;
        }
    }
    return out;
}

}  // namespace

KeyPattern::KeyPattern(std::string_view pattern) : text_(pattern) {
    const std::u32string p = decode_utf8(pattern);
    const std::size_t n = p.size();
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = p[i++];
        if (c == U'*') {
            // Runs of stars collapse to one, which spares matches from retrying redundant stars.
            if (tokens_.empty() || tokens_.back().kind != Token::Kind::star) tokens_.push_back({Token::Kind::star});
        } else if (c == U'?') {
            tokens_.push_back({Token::Kind::any});
        } else if (c == U'[') {
            // Find the closing bracket; a "]" right after "[" or "[!" belongs to the set.
            std::size_t j = i;
            if (j < n && p[j] == U'!') ++j;
            if (j < n && p[j] == U']') ++j;
            while (j < n && p[j] != U']') ++j;
            // For an unclosed bracket, "[" becomes a literal and the characters after it are read
            // again as ordinary pattern characters.
            if (j >= n) {
                tokens_.push_back({Token::Kind::literal, U'['});
                continue;
            }
            Token set{Token::Kind::set};
            std::size_t k = i;
            if (p[k] == U'!') {
                set.negated = true;
                ++k;
            }
            while (k < j) {
                // A "-" needs a character on both sides within the brackets. Trace "[a-]": at "a",
                // k+2 equals j, so "a" and "-" each become single-character ranges.
                if (k + 2 < j && p[k + 1] == U'-') {
                    set.ranges.emplace_back(p[k], p[k + 2]);  // a reversed range matches nothing
                    k += 3;
                } else {
                    set.ranges.emplace_back(p[k], p[k]);
                    ++k;
                }
            }
            tokens_.push_back(std::move(set));
            i = j + 1;
        } else {
            tokens_.push_back({Token::Kind::literal, c});
        }
    }
}

bool KeyPattern::token_matches(const Token& token, char32_t c) {
    switch (token.kind) {
        case Token::Kind::literal:
            return token.ch == c;
        case Token::Kind::any:
            return true;
        case Token::Kind::set: {
            bool in_set = false;
            for (const auto& [lo, hi] : token.ranges) {
                if (lo <= c && c <= hi) {
                    in_set = true;
                    break;
                }
            }
            // A negated set matches exactly the characters outside all its ranges.
            return in_set != token.negated;
        }
        case Token::Kind::star:
            break;
    }
    return false;
}

bool KeyPattern::matches(std::string_view key_text) const {
    const std::u32string key = decode_utf8(key_text);
    const std::size_t m = tokens_.size();
    std::size_t p = 0;
    std::size_t s = 0;
    // Every token but "*" takes exactly one character, so remembering the last "*" and
    // retrying from one character further is enough.
    std::size_t star = m;
    std::size_t star_at = 0;
    while (s < key.size()) {
        if (p < m && tokens_[p].kind == Token::Kind::star) {
            star = p++;
            star_at = s;
        } else if (p < m && token_matches(tokens_[p], key[s])) {
            ++p;
            ++s;
        } else if (star != m) {
            p = star + 1;
            s = ++star_at;
        } else {
            return false;
        }
    }
    while (p < m && tokens_[p].kind == Token::Kind::star) ++p;
    return p == m;
}

}  // namespace harlix::bucket_policies
