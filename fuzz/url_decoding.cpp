// The decoders of the request target and of tokens that come back from clients: percent-decoding
// of the path and of query pairs, and the Base64 forms (continuation tokens, Content-MD5).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/http/request.hpp"
#include "util/encoding.hpp"

using namespace harlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The path as the server decodes it, and the query pairs.
    for (bool plus_as_space : {false, true}) {
        if (auto decoded = util::percent_decode(text, plus_as_space)) {
            if (decoded->size() > text.size()) std::abort();
        }
    }
    const auto q = text.find('?');
    (void)util::percent_decode(text.substr(0, q));
    if (q != std::string::npos) {
        for (const auto& [name, value] : http::parse_query(std::string_view(text).substr(q + 1)))
            if (name.size() + value.size() > text.size()) std::abort();
    }

    // Every encoder's output decodes back to the bytes it was given.
    for (bool keep_slash : {false, true})
        if (util::percent_decode(util::uri_encode(text, keep_slash)) != text) std::abort();
    if (util::base64_decode(util::base64_encode(text)) != text) std::abort();
    if (util::base64url_decode(util::base64url_encode(text)) != text) std::abort();
    if (util::from_hex(util::to_hex(text)) != text) std::abort();

    // Client-supplied encoded forms: whatever decodes re-encodes to a form that decodes the same.
    if (auto raw = util::base64_decode(text))
        if (util::base64_decode(util::base64_encode(*raw)) != raw) std::abort();
    if (auto raw = util::base64url_decode(text))
        if (util::base64url_decode(util::base64url_encode(*raw)) != raw) std::abort();
    (void)util::from_hex(text);
    (void)util::trim(text);
    return 0;
}
