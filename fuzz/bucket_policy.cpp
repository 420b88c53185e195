// Bucket-policy documents as a client PUTs them: normalisation of the JSON, then evaluation of
// every statement against a request (access key, object key, action) made from the same input.
// Key patterns are also checked against fnmatch(3) where both mean the same thing: ASCII text
// with "*", "?" and literal characters only.
#include <fnmatch.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "bucket_policies/errors.hpp"
#include "bucket_policies/key_pattern.hpp"
#include "bucket_policies/statement.hpp"
#include "util/json.hpp"

using namespace harlix;

namespace {

bool plain_glob_text(const std::string& text) {
    for (unsigned char c : text)
        if (c == 0 || c >= 0x80 || c == '[' || c == ']' || c == '\\') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string pattern = in.ConsumeRandomLengthString(64);
    const std::string key = in.ConsumeRandomLengthString(128);
    const std::string action = in.ConsumeRandomLengthString(32);
    const std::string access_key = in.ConsumeRandomLengthString(32);
    const bool anonymous = in.ConsumeBool();
    const std::string document_text = in.ConsumeRemainingBytesAsString();

    const bucket_policies::KeyPattern glob(pattern);
    const bool matched = glob.matches(key);
    if (plain_glob_text(pattern) && plain_glob_text(key)) {
        const bool expected = fnmatch(pattern.c_str(), key.c_str(), FNM_NOESCAPE) == 0;
        if (matched != expected) std::abort();
    }
    (void)bucket_policies::normalize_policy_action(action);

    const util::Json document = util::Json::parse(document_text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return 0;
    try {
        const auto statements = bucket_policies::normalize_policy(document);
        const std::string normalised_action = bucket_policies::normalize_policy_action(action);
        const std::optional<std::string_view> who =
            anonymous ? std::nullopt : std::optional<std::string_view>(access_key);
        for (const auto& statement : statements) {
            (void)statement.applies_to(who);
            (void)statement.covers_action(normalised_action);
            (void)statement.covers_resource("fuzz-bucket", key);
            (void)statement.covers_resource("fuzz-bucket", "");
        }
    } catch (const bucket_policies::BucketPolicyError&) {
    }
    return 0;
}
