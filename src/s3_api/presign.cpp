// Presigned URLs: the generator and POST /presign/{bucket}/{key}.
#include "s3_api/presign.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/logging.hpp"
#include "iam/errors.hpp"
#include "iam/iam_service.hpp"
#include "s3_api/authz.hpp"
#include "s3_api/bucket_names.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/json_body.hpp"
#include "s3_api/operations.hpp"
#include "s3_api/sigv4.hpp"
#include "storage/object_store.hpp"
#include "util/encoding.hpp"

namespace harlix::s3_api {
namespace {

// Used when the body has no expires_in member; the value is in seconds and goes unchanged into
// X-Amz-Expires.
constexpr std::int64_t DEFAULT_EXPIRES = 900;

// expires_in as the endpoint accepts it: a JSON number (fraction cut toward zero) or a text
// holding a decimal integer, clamped to 1..604800. Nothing for anything else.
std::optional<std::int64_t> parse_expires(const util::Json& value) {
    // The clamp compares in long double, so large unsigned integers and large floats are bounded
    // before the cast to int64 and cannot overflow it. For example, 0 becomes 1, 120 stays 120,
    // and 1e9 becomes MAX_PRESIGN_EXPIRES.
    auto clamp = [](long double v) -> std::int64_t {
        if (v < 1) return 1;
        if (v > MAX_PRESIGN_EXPIRES) return MAX_PRESIGN_EXPIRES;
        return static_cast<std::int64_t>(v);
    };
    if (value.is_number_integer()) {
        // Unsigned JSON integers are read as uint64, so a value above the int64 range still clamps
        // to the maximum instead of turning negative.
        if (value.is_number_unsigned()) return clamp(static_cast<long double>(value.get<std::uint64_t>()));
        return clamp(static_cast<long double>(value.get<std::int64_t>()));
    }
    // std::trunc cuts toward zero: 2.9 gives 2, and -0.5 gives -0, which the clamp raises to 1.
    if (value.is_number_float()) return clamp(std::trunc(value.get<double>()));
    if (!value.is_string()) return std::nullopt;
    std::string_view text = util::trim(value.get_ref<const std::string&>());
    bool negative = false;
    // At most one leading sign is accepted. "-30" parses to -30 and clamps to 1, while "--30"
    // fails at the digit check.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // A lone sign or blank text is refused rather than read as zero.
    if (text.empty()) return std::nullopt;
    long double v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Capping the accumulator at 1e12 stops a long digit string from growing without limit.
        // The cap lies far above the clamp's upper bound (604800 per the comment above), so the
        // clamped result does not change.
        v = std::min<long double>(v * 10 + (c - '0'), 1e12L);
    }
    return clamp(negative ? -v : v);
}

}  // namespace

// A std::map iterates its names in ascending byte order, so the output is already sorted the way a
// canonical query needs. Names and values are encoded by the same function.
std::string _encode_query_params(const std::map<std::string, std::string>& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += util::uri_encode(name) + "=" + util::uri_encode(value);
    }
    return out;
}

std::string _generate_presigned_url(Api& api, const http::Request& request, const iam::Principal& principal,
                                    std::string_view secret_key, std::string_view method, std::string_view bucket,
                                    std::string_view key, std::int64_t expires_in) {
    // Region and service must equal what _validate_presigned_request reads from the same settings.
    // If they differ, every URL made here fails the scope check.
    std::string region = api.setting("AWS_REGION", "us-east-1");
    std::string service = api.setting("AWS_SERVICE", "s3");
    // One clock reading feeds both X-Amz-Date and the date stamp of the scope, so the two always
    // name the same day.
    auto now = api.now();
    std::string amz_date = format_amz_date(now);
    std::string date_stamp = format_date_stamp(now);
    std::string scope = credential_scope(date_stamp, region, service);

    // Every signing parameter is here except the signature, which is appended after the query is
    // built. The verifier rebuilds the canonical query with X-Amz-Signature skipped, so both sides
    // sign the same string.
    std::map<std::string, std::string> params = {
        {"X-Amz-Algorithm", std::string(SIGV4_ALGORITHM)},
        {"X-Amz-Credential", principal.access_key + "/" + scope},
        {"X-Amz-Date", amz_date},
        {"X-Amz-Expires", std::to_string(expires_in)},
        {"X-Amz-SignedHeaders", "host"},
        {"X-Amz-Content-Sha256", std::string(UNSIGNED_PAYLOAD)},
    };
    std::string query = _encode_query_params(params);

    // The request's host and scheme already carry X-Forwarded-Host/-Proto (one trusted hop).
    std::string scheme = request.scheme.empty() ? "http" : request.scheme;
    // When API_BASE_URL is set, its scheme and host replace the request's. The verifier
    // substitutes the same host when it rebuilds the host header, so a URL made through one front
    // end still verifies when it arrives through another.
    std::string host = request.host;
    if (std::string base = api.setting("API_BASE_URL"); !base.empty()) {
        auto origin = url_origin(base);
        scheme = origin.scheme;
        host = origin.host;
    }

    std::string uri = _canonical_uri(bucket, key);
    // Only the host header is signed and the payload is unsigned, so the holder of the URL may
    // send any body and any other headers.
    std::string canonical = canonical_request(method, uri, query, "host:" + host + "\n", "host", UNSIGNED_PAYLOAD);
    std::string signature = compute_signature(_derive_signing_key(secret_key, date_stamp, region, service),
                                              string_to_sign(amz_date, scope, canonical));
    return scheme + "://" + host + uri + "?" + query + "&X-Amz-Signature=" + signature;
}

Response presign_object(Api& api, Request& request, const std::string& bucket, const std::string& key) {
    // A missing or unreadable body becomes an empty object. A POST with no body therefore yields a
    // GET URL valid for DEFAULT_EXPIRES seconds.
    util::Json payload = read_json_body(request).value_or(util::Json::object());
    // Only an object carries members; any other JSON value counts as no body.
    if (!payload.is_object()) payload = util::Json::object();

    std::string method = "GET";
    if (auto it = payload.find("method"); it != payload.end()) {
        if (!it->is_string()) throw S3Error("InvalidRequest", "Method must be GET, PUT, or DELETE");
        // The method is matched case-insensitively: "put" becomes "PUT", and the uppercased form
        // is both signed and returned.
        method = util::ascii_upper(it->get<std::string>());
    }
    if (method != "GET" && method != "PUT" && method != "DELETE")
        throw S3Error("InvalidRequest", "Method must be GET, PUT, or DELETE");

    std::int64_t expires_in = DEFAULT_EXPIRES;
    if (auto it = payload.find("expires_in"); it != payload.end()) {
        auto parsed = parse_expires(*it);
        if (!parsed) throw S3Error("InvalidRequest", "expires_in must be an integer");
        expires_in = *parsed;
    }
    // Each method maps to the action that authorization checks: GET to read, DELETE to delete, and
    // PUT to write.
    std::string action = method == "GET" ? "read" : method == "DELETE" ? "delete" : "write";

    // Authorization comes before any storage lookup, so a refused caller learns nothing about
    // whether the bucket or key exists.
    Access access = require_authorized(api, request, action, bucket, key);
    if (!access.allowed()) return std::move(*access.denied);

    auto& storage = api._storage();
    if (!bucket_found(storage, bucket)) throw S3Error("NoSuchBucket", "Bucket does not exist");
    // A URL for a key that no write could ever store is refused now rather than when used.
    if (action == "write") check_object_names(bucket, key);
    if (action != "write") {
        try {
            // Read and delete URLs need the object to exist now; the StorageError from the path
            // lookup becomes NoSuchKey. Write URLs may name a key that does not exist yet.
            storage.get_object_path(bucket, key);
        } catch (const storage::StorageError&) {
            throw S3Error("NoSuchKey", "Object not found");
        }
    }

    // The URL is signed with the authorized principal's own access key and secret, so the verifier
    // later resolves it to that same principal.
    std::string secret = api._iam().secret_for_key(access.principal->access_key);
    std::string url = _generate_presigned_url(api, request, *access.principal, secret, method, bucket, key, expires_in);
    log::info("Presigned URL generated");

    util::Json answer = util::Json::object();
    answer["url"] = url;
    answer["method"] = method;
    // The answer reports the clamped lifetime, not the one requested. For example, a request for
    // 10 seconds past the maximum reports the maximum.
    answer["expires_in"] = expires_in;
    return _json_response(answer);
}

}  // namespace harlix::s3_api
