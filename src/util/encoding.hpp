#pragma once
// Text encodings: hex, Base64, base64url, percent-coding (including the SigV4 URI form).
#include <optional>
#include <string>
#include <string_view>

namespace harlix::util {

std::string to_hex(std::string_view bytes);  // lowercase
std::optional<std::string> from_hex(std::string_view hex);

std::string base64_encode(std::string_view bytes);  // standard alphabet, padded
std::optional<std::string> base64_decode(std::string_view text);  // nothing when malformed
std::string base64url_encode(std::string_view bytes, bool pad = false);
std::optional<std::string> base64url_decode(std::string_view text);  // padding optional

// Percent-decoding. Returns nothing for a malformed escape ("%zz", a lone "%").
// With `plus_as_space`, "+" decodes to a space (query strings).
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

// The SigV4 URI encoding: every byte except A-Z a-z 0-9 - _ . ~ becomes %XX (upper-case hex);
// "/" is kept when `keep_slash` is true.
std::string uri_encode(std::string_view text, bool keep_slash = false);

// Lower-case / upper-case for ASCII only.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
std::string_view trim(std::string_view text);  // ASCII white space

}  // namespace harlix::util
