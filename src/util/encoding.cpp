/*
 * Converts bytes to and from hex, standard Base64, base64url and percent-coding, and offers
 * ASCII-only case folding, comparison and trimming. Each encoder builds a new string in one pass.
 * Each decoder returns std::nullopt at the first bad length or character instead of a partial
 * result. hex_value and a 256-entry table built on the first Base64 decode map characters back to
 * values. The base64url pair swaps alphabet characters around the standard Base64 routines.
 */
#include "util/encoding.hpp"

#include <array>

namespace harlix::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0..15 for either letter case, so 'B' and 'b' both give 11, or -1 so the caller can reject
// the escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every byte outside kB64 maps to -1, '=' included, so the decoder must recognise padding before
// it looks a character up.
std::array<int, 256> b64_table() {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = i;
    return t;
}

}  // namespace

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // High nibble first: byte 0xA7 becomes "a7".
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
    // An odd length cannot pair into bytes, so it fails before any work.
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Only whole 3-byte groups are handled here; i + 2 < size keeps the loop from reading past the
    // end. Each group's 24 bits split into four 6-bit indices.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // rest is 0, 1 or 2. One leftover byte gives two characters plus "==", so "M" becomes "TQ==".
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Built once, on the first call, and reused by every later call.
    static const auto table = b64_table();
    if (text.size() % 4) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            // '=' counts as padding only in the last quartet and only at positions 2 and 3.
            // Anywhere else it reaches the table and fails.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                v[j] = 0;
                ++pad;
            } else {
                // Once padding has begun, a later non-pad character fails, so "AB=C" is rejected.
                if (pad) return std::nullopt;
                v[j] = table[static_cast<unsigned char>(c)];
                if (v[j] < 0) return std::nullopt;
            }
        }
        unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((n >> 16) & 255);
        // Each pad character drops one trailing byte: "TQ==" yields one byte, "TWE=" yields two.
        if (pad < 2) out += static_cast<char>((n >> 8) & 255);
        if (pad < 1) out += static_cast<char>(n & 255);
    }
    return out;
}

std::string base64url_encode(std::string_view bytes, bool pad) {
    std::string s = base64_encode(bytes);
    for (char& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    // With pad false, one input byte encodes to just two characters.
    if (!pad) {
        while (!s.empty() && s.back() == '=') s.pop_back();
    }
    return s;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    std::string s(text);
    // A literal '+' or '/' is outside the url alphabet, so it fails here rather than decoding as
    // standard Base64.
    for (char& c : s) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/') return std::nullopt;
    }
    while (s.size() % 4) s += '=';
    return base64_decode(s);
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Needs two more characters. This catches a trailing "%" and also "%4" with a single
            // digit.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            // Skips the two hex digits consumed by the escape.
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
    std::string out;
    // This is only a guess that half the bytes get escaped; the string still grows as needed.
    out.reserve(text.size() * 3 / 2);
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (c == '/' && keep_slash)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // Upper-case hex, so a space becomes "%20" and byte 0xC3 becomes "%C3".
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 15];
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // Strings of different lengths never match. Equal lengths are compared byte by byte with ASCII
    // letters folded.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    const char* ws = " \t\r\n\f\v";
    auto b = text.find_first_not_of(ws);
    // Empty or all-whitespace input gives an empty view. The result points into `text`, so it is
    // only valid while `text`'s storage lives.
    if (b == std::string_view::npos) return {};
    auto e = text.find_last_not_of(ws);
    // e is the last non-space index, so the length is e - b + 1: " ab " gives b=1, e=2, "ab".
    return text.substr(b, e - b + 1);
}

}  // namespace harlix::util
