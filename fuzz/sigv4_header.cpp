// The Authorization header grammar and the canonical forms built from what a client sends:
// the header value, the X-Amz-Date text, header values to collapse and a query to canonicalise.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/http/request.hpp"
#include "s3_api/sigv4.hpp"

using namespace harlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string header = in.ConsumeRandomLengthString(512);
    const std::string date = in.ConsumeRandomLengthString(64);
    const std::string value = in.ConsumeRandomLengthString(256);
    const std::string query = in.ConsumeRemainingBytesAsString();

    if (auto parsed = s3_api::parse_authorization(header)) {
        // What the grammar hands on is always a part of the header it came from.
        for (const std::string* part : {&parsed->access_key, &parsed->date_stamp, &parsed->region, &parsed->service,
                                        &parsed->signed_headers, &parsed->signature})
            if (header.find(*part) == std::string::npos) std::abort();
        (void)s3_api::credential_scope(parsed->date_stamp, parsed->region, parsed->service);
    }

    if (auto t = s3_api::parse_amz_date(date)) {
        // A date that parses prints back as the same instant.
        if (s3_api::parse_amz_date(s3_api::format_amz_date(*t)) != t) std::abort();
    }

    const std::string collapsed = s3_api::collapse_whitespace(value);
    if (s3_api::collapse_whitespace(collapsed) != collapsed) std::abort();

    const http::QueryList pairs = http::parse_query(query);
    const std::string canonical = s3_api::canonical_query(pairs);
    // The canonical form is already in the SigV4 encoding: decoding and canonicalising again
    // gives it back unchanged.
    if (s3_api::canonical_query(http::parse_query(canonical)) != canonical) std::abort();
    if (!pairs.empty()) (void)s3_api::canonical_query(pairs, pairs.front().first);
    return 0;
}
