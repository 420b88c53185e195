/*
 * Implements AWS Signature Version 4. It builds the canonical request, the string to sign and the
 * HMAC signature, and checks them for requests signed in the Authorization header, in query
 * parameters, or as presigned URLs. Each check rebuilds the canonical request from the incoming
 * request, derives the signing key from the secret the IAM service returns, and compares the
 * result in constant time. _get_signature_key keeps derived keys in a process-wide map behind a
 * mutex. A header-signed request that names a payload hash is then bound to it, so the body is
 * checked as the operation reads it.
 */
#include "s3_api/sigv4.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "app/logging.hpp"
#include "iam/errors.hpp"
#include "iam/iam_service.hpp"
#include "s3_api/payload.hpp"
#include "util/encoding.hpp"
#include "util/hash.hpp"

namespace harlix::s3_api {
namespace {

using iam::IamError;

// The six C whitespace characters, tested directly so the result never depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Empty pieces are kept: "a//b" gives "a", "", "b", a trailing separator adds a final "", and ""
// gives one empty string.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = text.find(sep, start);
        out.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) return out;
        start = pos + 1;
    }
}

// A query parameter's first value, or nothing.
std::optional<std::string> param(const http::Request& request, std::string_view name) {
    return request.query_value(name);
}

std::string param_or_empty(const http::Request& request, std::string_view name) {
    return request.query_value(name).value_or("");
}

// A decimal integer as X-Amz-Expires carries it: optional white space around, optional sign.
// Values beyond the range of 64 bits saturate. Nothing for anything else.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    // " +5 " gives 5 and "-3" gives -3. "1e3" and "" give nothing.
    text = util::trim(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // value*10 + digit would pass max exactly when value > (max - digit)/10. From then on the
        // value stays at max, so a 30-digit number yields max, and a negative one yields -max.
        value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    return negative ? -value : value;
}

// now > start + seconds, without overflow.
bool later_than(util::SystemTime now, util::SystemTime start, std::int64_t seconds) {
    // duration_cast truncates, leaving the sub-second rest in fraction. Only whole seconds are
    // compared with `seconds`, so even int64-max expiries never become a nanosecond duration that
    // would overflow. With 60 seconds, now at start+60s is not later, but start+60.5s is.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    auto fraction = now - start - std::chrono::seconds(elapsed);
    if (elapsed != seconds) return elapsed > seconds;
    return fraction > util::SystemTime::duration::zero();
}

// Values of these headers are replaced by "[redacted]" in the mismatch log.
bool sensitive_header(std::string_view name) {
    return util::iequals(name, "x-secret-key") || util::iequals(name, "authorization") ||
           util::iequals(name, "x-amz-security-token");
}

std::string hex_prefix(std::string_view text, std::size_t n) { return std::string(text.substr(0, n)); }

}  // namespace

// Accepts "AWS4-HMAC-SHA256
// Credential=AK/DATE/REGION/SERVICE/aws4_request,SignedHeaders=a;b,Signature=HEX". Each of the
// first four parts must be non-empty and followed by a slash.
std::optional<AuthorizationHeader> parse_authorization(std::string_view value) {
    constexpr std::string_view head = "AWS4-HMAC-SHA256 Credential=";
    if (!value.starts_with(head)) return std::nullopt;
    value.remove_prefix(head.size());
    AuthorizationHeader h;
    // Pointers let one loop fill the four fields in order, from the same cursor.
    std::string* fields[] = {&h.access_key, &h.date_stamp, &h.region, &h.service};
    for (auto* field : fields) {
        auto slash = value.find('/');
        if (slash == std::string_view::npos || slash == 0) return std::nullopt;
        *field = std::string(value.substr(0, slash));
        value.remove_prefix(slash + 1);
    }
    // The parts are separated by a comma; AWS writes a space after it, s3cmd does not, and S3
    // itself accepts both, so spaces after the comma are optional.
    auto separator = [&value](std::string_view next) {
        // Requires exactly one comma, then any number of spaces, then the expected key; the cursor
        // is left after the key.
        if (!value.starts_with(',')) return false;
        value.remove_prefix(1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        if (!value.starts_with(next)) return false;
        value.remove_prefix(next.size());
        return true;
    };
    // After the fourth slash, only the literal aws4_request may follow, so a fifth scope part or a
    // different terminator is refused.
    constexpr std::string_view scope_end = "aws4_request";
    if (!value.starts_with(scope_end)) return std::nullopt;
    value.remove_prefix(scope_end.size());
    if (!separator("SignedHeaders=")) return std::nullopt;
    // The signed-header list runs up to the next comma, and an empty list is refused. The comma
    // stays in place for the separator check.
    auto comma = value.find(',');
    if (comma == std::string_view::npos || comma == 0) return std::nullopt;
    h.signed_headers = std::string(value.substr(0, comma));
    value.remove_prefix(comma);
    if (!separator("Signature=")) return std::nullopt;
    // The signature is the rest of the line.
    value = value.substr(0, value.find_first_of("\r\n"));
    if (value.empty()) return std::nullopt;
    h.signature = std::string(value);
    return h;
}

std::optional<util::SystemTime> parse_amz_date(std::string_view text) {
    // Exactly the basic ISO form: eight date digits, T, six time digits, Z. A fractional second or
    // an offset is refused.
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
    auto number = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    auto y = number(0, 4), mo = number(4, 2), d = number(6, 2), h = number(9, 2), mi = number(11, 2),
         s = number(13, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*mo)},
                                    std::chrono::day{static_cast<unsigned>(*d)}};
    // ymd.ok() rejects days that do not exist, such as the 30th of February. A leap second (60) is
    // also rejected.
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    const std::chrono::sys_seconds when =
        std::chrono::sys_days{ymd} + std::chrono::hours(*h) + std::chrono::minutes(*mi) + std::chrono::seconds(*s);
    // The clock counts nanoseconds in 64 bits (1677 to 2262); a date outside would overflow it.
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // The check is made in seconds, which cannot overflow at these magnitudes.
    if (when.time_since_epoch() < duration_cast<seconds>(util::SystemTime::duration::min()) ||
        when.time_since_epoch() > duration_cast<seconds>(util::SystemTime::duration::max()))
        return std::nullopt;
    return util::SystemTime(when);
}

namespace {
std::string format_utc(util::SystemTime t, const char* pattern) {
    // Flooring to whole seconds first means a fractional time is never rounded into the next
    // second. gmtime_r converts to UTC without shared static state.
    std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    // Both patterns produce at most 16 characters, well within the buffer.
    std::strftime(buf, sizeof buf, pattern, &tm);
    return buf;
}
}  // namespace

std::string format_amz_date(util::SystemTime t) { return format_utc(t, "%Y%m%dT%H%M%SZ"); }
std::string format_date_stamp(util::SystemTime t) { return format_utc(t, "%Y%m%d"); }

std::string _sign(std::string_view key, std::string_view text) { return util::hmac_sha256(key, text); }

std::string _get_signature_key(std::string_view secret_key, std::string_view date_stamp, std::string_view region,
                               std::string_view service) {
    // A client signs with the same key all day: deriving it costs four HMACs, so the keys of the
    // day's few credentials are kept (in memory only, like the secrets they come from).
    static std::mutex mutex;
    // Cached keys are keyed by the secret together with the scope, so two credentials never share
    // an entry.
    static std::unordered_map<std::string, std::string> derived;
    constexpr std::size_t kept = 256;
    std::string scope;
    // The length prefixes keep different splits distinct: ("ab","c") gives "2:ab1:c", while
    // ("a","bc") gives "1:a2:bc".
    for (std::string_view part : {secret_key, date_stamp, region, service})  // length-prefixed: never ambiguous
        ((scope += std::to_string(part.size())) += ':') += part;
    {
        // The lookup holds the lock, but derivation runs without it. Two threads that miss at once
        // may both compute the key; emplace then keeps the first entry.
        std::lock_guard lock(mutex);
        if (auto it = derived.find(scope); it != derived.end()) return it->second;
    }
    // The SigV4 chain: the date keyed by "AWS4" plus the secret, then region, then service, then
    // the terminator. Each step keys the next.
    std::string k_date = _sign("AWS4" + std::string(secret_key), date_stamp);
    std::string k_region = _sign(k_date, region);
    std::string k_service = _sign(k_region, service);
    std::string key = _sign(k_service, "aws4_request");
    std::lock_guard lock(mutex);
    // Clearing everything at 256 entries bounds memory. Keys still in use are simply recomputed on
    // their next call.
    if (derived.size() >= kept) derived.clear();  // a new day, or many credentials: start over
    derived.emplace(std::move(scope), key);
    return key;
}

std::string credential_scope(std::string_view date_stamp, std::string_view region, std::string_view service) {
    return std::string(date_stamp) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
}

std::string canonical_request(std::string_view method, std::string_view canonical_uri, std::string_view canonical_query,
                              std::string_view canonical_headers, std::string_view signed_headers,
                              std::string_view payload_hash) {
    // The extra 5 covers the five newlines between the six parts.
    std::string out;
    out.reserve(method.size() + canonical_uri.size() + canonical_query.size() + canonical_headers.size() +
                signed_headers.size() + payload_hash.size() + 5);
    out.append(method).append("\n");
    out.append(canonical_uri).append("\n");
    out.append(canonical_query).append("\n");
    out.append(canonical_headers).append("\n");
    out.append(signed_headers).append("\n");
    out.append(payload_hash);
    return out;
}

// The last line is the hex SHA-256 of the canonical request, not the request itself.
std::string string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view canonical) {
    return std::string(SIGV4_ALGORITHM) + "\n" + std::string(amz_date) + "\n" + std::string(scope) + "\n" +
           util::sha256_hex(canonical);
}

// _sign returns raw HMAC bytes, and signatures travel as lowercase hex.
std::string compute_signature(std::string_view signing_key, std::string_view text) {
    return util::to_hex(_sign(signing_key, text));
}

// Leading and trailing whitespace is dropped and inner runs become one space: "  a \t b  " gives
// "a b". A pending space is set only after some output, and is written only before a following
// character.
std::string collapse_whitespace(std::string_view value) {
    std::string out;
    bool pending_space = false;
    for (char c : value) {
        if (is_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += c;
    }
    return out;
}

std::string request_canonical_uri(const http::Request& request) {
    // The raw path, when present, is signed exactly as the client encoded it. Otherwise the
    // decoded path is encoded again, keeping its slashes.
    if (!request.raw_path.empty()) return request.raw_path;
    return util::uri_encode(request.path, /*keep_slash=*/true);
}

std::string canonical_query(const http::QueryList& query, std::string_view skip) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(query.size());
    // An empty `skip` keeps every pair. Pairs are sorted by their raw name, then raw value, before
    // encoding, so repeated names are ordered by value.
    for (const auto& [name, value] : query)
        if (skip.empty() || name != skip) pairs.emplace_back(name, value);
    // std::string compares bytes as unsigned, which is code-point order for UTF-8.
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += util::uri_encode(name);
        out += '=';
        out += util::uri_encode(value);
    }
    return out;
}

std::string _canonical_query_from_request(const http::Request& request) {
    return canonical_query(request.query, "X-Amz-Signature");
}

// The key is encoded one segment at a time, so its slashes stay path separators. Empty segments
// are kept: key "a//b" gives "/bucket/a//b".
std::string _canonical_uri(std::string_view bucket, std::optional<std::string_view> key) {
    std::string out = "/" + util::uri_encode(bucket);
    if (key) {
        out += '/';
        bool first = true;
        for (const auto& segment : split(*key, '/')) {
            if (!first) out += '/';
            first = false;
            out += util::uri_encode(segment);
        }
    }
    return out;
}

std::string signing_header_value(const http::Request& request, std::string_view name) {
    // The host comes from request.host rather than the Host header, so it reflects the request's
    // proxy handling.
    if (util::iequals(name, "host")) return request.host;
    return std::string(request.headers.get(name).value_or(""));
}

std::string _canonical_headers_from_request(const http::Request& request, const std::vector<std::string>& sorted_names,
                                            std::string_view base_url_host) {
    std::string out;
    for (const auto& name : sorted_names) {
        // Only the lowercase name "host" is replaced by the base URL's host. The presigned check
        // lowercases its names before calling.
        std::string value = name == "host" && !base_url_host.empty() ? std::string(base_url_host)
                                                                      : signing_header_value(request, name);
        out += name + ":" + collapse_whitespace(value) + "\n";
    }
    return out;
}

UrlOrigin url_origin(std::string_view url) {
    UrlOrigin origin;
    auto sep = url.find("://");
    std::string_view rest = url;
    if (sep != std::string_view::npos) {
        origin.scheme = util::ascii_lower(url.substr(0, sep));
        rest = url.substr(sep + 3);
    }
    origin.host = std::string(rest.substr(0, rest.find_first_of("/?#")));
    return origin;
}

// The header counts if it merely starts with the algorithm. The query parameter must equal it
// exactly.
bool sigv4_claimed(const http::Request& request) {
    return request.headers.get_or("Authorization").starts_with(SIGV4_ALGORITHM) ||
           param(request, "X-Amz-Algorithm") == std::optional<std::string>(SIGV4_ALGORITHM);
}

// Any non-empty X-Amz-Algorithm counts here, whatever its value.
bool _has_presign_params(const http::Request& request) { return !param_or_empty(request, "X-Amz-Algorithm").empty(); }

std::optional<iam::Principal> _verify_sigv4(Api& api, http::Request& request) {
    auto authorization = request.headers.get_or("Authorization");
    // When both forms are present, the Authorization header wins and the query parameters are not
    // checked.
    if (authorization.starts_with(SIGV4_ALGORITHM)) return _verify_sigv4_header(api, request, authorization);
    if (param(request, "X-Amz-Algorithm") == std::optional<std::string>(SIGV4_ALGORITHM))
        return _verify_sigv4_query(api, request);
    return std::nullopt;
}

std::optional<iam::Principal> _verify_sigv4_header(Api& api, http::Request& request, std::string_view header_value) {
    auto auth = parse_authorization(header_value);
    // A header that does not parse yields no principal rather than an error.
    if (!auth) return std::nullopt;

    auto user = api._iam().get_credentials(auth->access_key);
    if (!user) throw IamError("Invalid access key");
    const std::string& secret = user->secret_key;

    std::string uri = request_canonical_uri(request);
    std::string query = canonical_query(request.query);
    // Names are looked up as given and lowercased in the canonical headers. The SignedHeaders
    // string itself goes into the canonical request exactly as sent.
    auto names = split(auth->signed_headers, ';');
    std::string headers;
    for (const auto& name : names)
        headers += util::ascii_lower(name) + ":" + collapse_whitespace(signing_header_value(request, name)) + "\n";

    auto content_sha = request.headers.get("X-Amz-Content-Sha256");
    // A non-empty X-Amz-Content-Sha256 is signed as its literal value. Without it, body_sha256
    // supplies the hash of the body, given the spool directory.
    std::string payload_hash = content_sha && !content_sha->empty() ? std::string(*content_sha)
                                                                     : body_sha256(request, api.spool_dir());

    // Checking the level first means these strings are not built when debug logging is off.
    if (log::enabled(log::Level::Debug)) {
        log::debug("SigV4 Debug - Method: " + request.method + ", Canonical URI: " + uri);
        log::debug("SigV4 Debug - X-Amz-Content-Sha256: " + std::string(content_sha.value_or("(none)")));
        log::debug("SigV4 Debug - Signed headers: " + auth->signed_headers);
        log::debug("SigV4 Debug - Content-Type: " + request.headers.get_or("Content-Type", "(none)") +
                   ", Content-Length: " + request.headers.get_or("Content-Length", "(none)"));
    }

    auto amz_date = request.headers.get("X-Amz-Date");
    // A plain Date header is accepted only in the same 16-character form as X-Amz-Date.
    if (!amz_date) amz_date = request.headers.get("Date");
    if (!amz_date) throw IamError("Missing Date header");
    auto request_time = parse_amz_date(*amz_date);
    if (!request_time) throw IamError("Invalid X-Amz-Date format");
    // The window is symmetric: a clock MAX_REQUEST_SKEW ahead is refused just as one behind is.
    auto skew = api.now() - *request_time;
    if (skew > MAX_REQUEST_SKEW || skew < -MAX_REQUEST_SKEW)
        throw IamError("Request timestamp too old or too far in the future");

    // The names are matched exactly as listed, so only the lowercase forms satisfy this check.
    bool has_host = std::find(names.begin(), names.end(), "host") != names.end();
    bool has_amz_date = std::find(names.begin(), names.end(), "x-amz-date") != names.end();
    bool has_date = std::find(names.begin(), names.end(), "date") != names.end();
    if (!has_host || !(has_amz_date || has_date)) throw IamError("Required headers not signed");

    std::string canonical = canonical_request(request.method, uri, query, headers, auth->signed_headers, payload_hash);
    std::string scope = credential_scope(auth->date_stamp, auth->region, auth->service);
    // The string to sign uses the date text exactly as the client sent it, not a reformatted
    // value.
    std::string to_sign = string_to_sign(*amz_date, scope, canonical);
    std::string key = _get_signature_key(secret, auth->date_stamp, auth->region, auth->service);
    std::string expected = compute_signature(key, to_sign);

    // The comparison takes the same time whether the strings differ early or late.
    if (!util::constant_time_equals(expected, auth->signature)) {
        // Enough to see which side of the canonical form differs; never a secret, a signing key
        // or the Authorization header.
        std::string logged_headers;
        // The same canonical request, but with sensitive header values replaced, so it can be
        // logged.
        for (const auto& name : names)
            logged_headers += util::ascii_lower(name) + ":" +
                              (sensitive_header(name) ? std::string("[redacted]")
                                                      : collapse_whitespace(signing_header_value(request, name))) +
                              "\n";
        std::string logged_canonical =
            canonical_request(request.method, uri, query, logged_headers, auth->signed_headers, payload_hash);
        log::error("Signature mismatch for " + request.path);
        log::error("  Content-Type: " + request.headers.get_or("Content-Type", "(none)"));
        log::error("  Content-Length: " + request.headers.get_or("Content-Length", "(none)"));
        log::error("  X-Amz-Content-Sha256: " + std::string(content_sha.value_or("(none)")));
        log::error("  Canonical URI: " + uri);
        log::error("  Signed headers: " + auth->signed_headers);
        for (const auto& name : names)
            log::error("  Header " + name + ": " +
                       (sensitive_header(name) ? std::string("[redacted]") : signing_header_value(request, name)));
        log::error("  Received signature (first 16): " + hex_prefix(auth->signature, 16));
        log::error("  Computed signature (first 16): " + hex_prefix(expected, 16));
        log::error("  Canonical request hash (first 16): " + hex_prefix(util::sha256_hex(canonical), 16));
        log::error("  Canonical request (first 500): " + logged_canonical.substr(0, 500));
        throw IamError("SignatureDoesNotMatch");
    }
    // The signature covers the payload hash header only; the body itself is held to it as the
    // operation reads it.
    if (content_sha && !content_sha->empty())
        bind_payload(request, *content_sha, ChunkSigning{key, std::string(*amz_date), scope, expected});
    return std::move(user->principal);
}

// If any of the five required parameters is missing, this returns nothing instead of an error.
std::optional<iam::Principal> _verify_sigv4_query(Api& api, http::Request& request) {
    auto credential = param_or_empty(request, "X-Amz-Credential");
    auto signed_headers = param_or_empty(request, "X-Amz-SignedHeaders");
    auto signature = param_or_empty(request, "X-Amz-Signature");
    auto amz_date = param_or_empty(request, "X-Amz-Date");
    auto expires_text = param_or_empty(request, "X-Amz-Expires");
    if (credential.empty() || signed_headers.empty() || signature.empty() || amz_date.empty() || expires_text.empty())
        return std::nullopt;

    auto parts = split(credential, '/');
    // The credential must have exactly five slash-separated parts; parts 1 to 3 form the scope.
    if (parts.size() != 5) throw IamError("Invalid Credential format");
    const auto& access_key = parts[0];
    auto request_time = parse_amz_date(amz_date);
    if (!request_time) throw IamError("Invalid Date format");
    auto expires = parse_integer(expires_text);
    if (!expires) throw std::invalid_argument("X-Amz-Expires is not an integer");
    // Expiry is checked before the key lookup, so an expired URL is refused without consulting
    // IAM.
    if (later_than(api.now(), *request_time, *expires)) throw IamError("Request expired");

    auto user = api._iam().get_credentials(access_key);
    if (!user) throw IamError("Invalid access key");

    std::string headers;
    // Names are used verbatim here, neither trimmed, lowercased nor sorted, unlike
    // _validate_presigned_request.
    for (const auto& name : split(signed_headers, ';'))
        headers += name + ":" + collapse_whitespace(signing_header_value(request, name)) + "\n";
    // X-Amz-Signature is left out of the canonical query, and the payload is always the unsigned
    // marker.
    std::string canonical = canonical_request(request.method, request_canonical_uri(request),
                                              canonical_query(request.query, "X-Amz-Signature"), headers,
                                              signed_headers, UNSIGNED_PAYLOAD);
    std::string to_sign = string_to_sign(amz_date, credential_scope(parts[1], parts[2], parts[3]), canonical);
    std::string expected =
        compute_signature(_get_signature_key(user->secret_key, parts[1], parts[2], parts[3]), to_sign);
    if (!util::constant_time_equals(expected, signature)) throw IamError("SignatureDoesNotMatch");
    return std::move(user->principal);
}

// A stricter check than _verify_sigv4_query. All six parameters are required, the scope must end
// in aws4_request and match the configured region and service, and the expiry must lie in range.
// The unnamed method argument is ignored; request.method is what gets signed.
iam::Principal _validate_presigned_request(Api& api, const http::Request& request, std::string_view,
                                           std::string_view bucket, std::string_view key) {
    auto algorithm = param_or_empty(request, "X-Amz-Algorithm");
    auto credential = param_or_empty(request, "X-Amz-Credential");
    auto amz_date = param_or_empty(request, "X-Amz-Date");
    auto signed_headers = param_or_empty(request, "X-Amz-SignedHeaders");
    auto expires_text = param_or_empty(request, "X-Amz-Expires");
    auto signature = param_or_empty(request, "X-Amz-Signature");
    if (algorithm.empty() || credential.empty() || amz_date.empty() || signed_headers.empty() ||
        expires_text.empty() || signature.empty())
        throw IamError("Malformed presigned URL");
    if (algorithm != SIGV4_ALGORITHM) throw IamError("Unsupported signing algorithm");

    auto parts = split(credential, '/');
    if (parts.size() != 5 || parts[4] != "aws4_request") throw IamError("Invalid credential scope");
    const auto& access_key = parts[0];
    const auto& date_stamp = parts[1];
    const auto& region = parts[2];
    const auto& service = parts[3];
    // These settings and defaults mirror _generate_presigned_url, so its URLs pass this check.
    if (region != api.setting("AWS_REGION", "us-east-1") || service != api.setting("AWS_SERVICE", "s3"))
        throw IamError("Credential scope mismatch");

    auto expires = parse_integer(expires_text);
    if (!expires) throw IamError("Invalid expiration");
    // The range check matters because parse_integer saturates: a 30-digit expiry becomes int64 max
    // and is refused here.
    if (*expires < 1 || *expires > MAX_PRESIGN_EXPIRES)
        throw IamError("Expiration must be between 1 second and 7 days");
    auto request_time = parse_amz_date(amz_date);
    if (!request_time) throw IamError("Invalid X-Amz-Date");
    if (later_than(api.now(), *request_time, *expires)) throw IamError("Presigned URL expired");

    // Names are trimmed and lowercased, empty names dropped, and the list sorted, so " Host ;
    // x-amz-date" signs as "host;x-amz-date".
    std::vector<std::string> names;
    for (const auto& name : split(signed_headers, ';')) {
        auto trimmed = util::ascii_lower(util::trim(name));
        if (!trimmed.empty()) names.push_back(std::move(trimmed));
    }
    std::sort(names.begin(), names.end());
    std::string joined_names;
    for (const auto& name : names) joined_names += (joined_names.empty() ? "" : ";") + name;

    std::string base_url = api.setting("API_BASE_URL");
    // When a base URL is set, its host replaces the request's in the host header, mirroring the
    // generator.
    std::string base_host = base_url.empty() ? std::string() : url_origin(base_url).host;
    std::string headers = _canonical_headers_from_request(request, names, base_host);
    // The payload hash comes from the query when present, otherwise the unsigned marker; the
    // generator always sets the parameter to that marker.
    std::string payload_hash = param(request, "X-Amz-Content-Sha256").value_or(std::string(UNSIGNED_PAYLOAD));
    // The canonical URI is rebuilt from the route's bucket and key, just as the generator built
    // it, not taken from the raw path.
    std::string canonical = canonical_request(request.method, _canonical_uri(bucket, key),
                                              _canonical_query_from_request(request), headers, joined_names,
                                              payload_hash);

    std::string secret = api._iam().secret_for_key(access_key);
    std::string to_sign = string_to_sign(amz_date, credential_scope(date_stamp, region, service), canonical);
    std::string expected = compute_signature(_derive_signing_key(secret, date_stamp, region, service), to_sign);
    if (!util::constant_time_equals(expected, signature)) throw IamError("Signature mismatch");
    // The principal is looked up again by access key once the signature matches.
    return api._iam().principal_for_key(access_key);
}

}  // namespace harlix::s3_api
