#pragma once
// AWS Signature Version 4: canonical forms, signing keys, and the verification of signed
// requests (Authorization header), presigned URLs (query string, plus the stricter check that
// object operations fall back to) and nothing else. Verification keeps no state.
//
// Failures: iam::IamError with the message clients see; std::invalid_argument for a value that
// is not a number (X-Amz-Expires=abc), which the credential check answers "Signature
// verification failed".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/request.hpp"
#include "iam/principal.hpp"
#include "s3_api/api.hpp"
#include "util/time.hpp"

namespace harlix::s3_api {

inline constexpr std::string_view SIGV4_ALGORITHM = "AWS4-HMAC-SHA256";
inline constexpr std::string_view UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";
// Largest difference between a signed request's time and ours.
inline constexpr std::chrono::seconds MAX_REQUEST_SKEW{900};
// Longest lifetime of a presigned URL (7 days).
inline constexpr std::int64_t MAX_PRESIGN_EXPIRES = 604800;

// The Authorization header, as the grammar accepts it.
struct AuthorizationHeader {
    std::string access_key;
    std::string date_stamp;
    std::string region;
    std::string service;
    std::string signed_headers;  // exactly as received
    std::string signature;
};

// Matches "AWS4-HMAC-SHA256 Credential=AK/DATE/REGION/SERVICE/aws4_request, SignedHeaders=...,
// Signature=..." from the first character (the spaces after the commas are optional); nothing
// when the value does not follow it.
std::optional<AuthorizationHeader> parse_authorization(std::string_view value);

// ---- dates

// "20240102T030405Z" (always UTC); nothing for any other form.
std::optional<util::SystemTime> parse_amz_date(std::string_view text);
std::string format_amz_date(util::SystemTime t);   // "20240102T030405Z"
std::string format_date_stamp(util::SystemTime t);  // "20240102"

// ---- canonical forms and signatures

// HMAC-SHA256 of the text under the key, as raw bytes.
std::string _sign(std::string_view key, std::string_view text);
// kSigning from the secret, date stamp, region and service.
std::string _get_signature_key(std::string_view secret_key, std::string_view date_stamp, std::string_view region,
                               std::string_view service);
inline std::string _derive_signing_key(std::string_view secret_key, std::string_view date_stamp,
                                       std::string_view region, std::string_view service) {
    return _get_signature_key(secret_key, date_stamp, region, service);
}

std::string credential_scope(std::string_view date_stamp, std::string_view region, std::string_view service);

// The six parts joined by LF; `canonical_headers` already ends with its own LF per line.
std::string canonical_request(std::string_view method, std::string_view canonical_uri, std::string_view canonical_query,
                              std::string_view canonical_headers, std::string_view signed_headers,
                              std::string_view payload_hash);
std::string string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view canonical_request);
// Lowercase hex HMAC of the string to sign under the signing key.
std::string compute_signature(std::string_view signing_key, std::string_view string_to_sign);

// Runs of white space become one space; leading and trailing white space goes.
std::string collapse_whitespace(std::string_view value);

// The request path exactly as on the request line (the decoded path re-encoded with "/" kept
// when no raw path is known).
std::string request_canonical_uri(const http::Request& request);

// Decoded query pairs sorted by name, then value, each name=value in the SigV4 encoding, joined
// by "&"; pairs named `skip` are left out.
std::string canonical_query(const http::QueryList& query, std::string_view skip = {});

// The canonical query of the stricter presigned check (X-Amz-Signature left out).
std::string _canonical_query_from_request(const http::Request& request);

// "/" + bucket, then "/" and each "/"-separated key segment, all SigV4-encoded.
std::string _canonical_uri(std::string_view bucket, std::optional<std::string_view> key = std::nullopt);

// The request's value of a header for signing: the host after proxy handling for "host",
// else the first header of that name (compared without case), else empty.
std::string signing_header_value(const http::Request& request, std::string_view name);

// The stricter check's canonical headers: each sorted name with its collapsed value, joined by LF
// and followed by LF; the host comes from `base_url_host` when it is not empty.
std::string _canonical_headers_from_request(const http::Request& request, const std::vector<std::string>& sorted_names,
                                            std::string_view base_url_host);

// Scheme and host part ("host:port") of a URL such as API_BASE_URL.
struct UrlOrigin {
    std::string scheme;
    std::string host;
};
UrlOrigin url_origin(std::string_view url);

// ---- verification

// True when the request claims SigV4 (Authorization header or X-Amz-Algorithm).
bool sigv4_claimed(const http::Request& request);
// True when X-Amz-Algorithm is present and not empty.
bool _has_presign_params(const http::Request& request);

std::optional<iam::Principal> _verify_sigv4(Api& api, http::Request& request);
std::optional<iam::Principal> _verify_sigv4_header(Api& api, http::Request& request, std::string_view header_value);
std::optional<iam::Principal> _verify_sigv4_query(Api& api, http::Request& request);

// The stricter presigned-URL check of object operations; `action` does not enter the signature.
iam::Principal _validate_presigned_request(Api& api, const http::Request& request, std::string_view action,
                                           std::string_view bucket, std::string_view key);

}  // namespace harlix::s3_api
