// The XML request documents: versioning, tagging, CORS, default encryption, lifecycle and
// CompleteMultipartUpload. The first byte picks the document; the rest is the body. A document
// that parses must render back to an answer that is itself well-formed XML.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "s3_api/config_documents.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/multipart_documents.hpp"
#include "s3_api/xml.hpp"

using namespace harlix;

namespace {

// Renders the parsed value back to XML text and parses that text again; if the reparse fails, the
// abort turns a malformed answer into a fuzzer crash.
void expect_well_formed(const s3_api::XmlElement& answer) {
    if (!s3_api::parse_xml(s3_api::to_xml(answer))) std::abort();
}

// The selector is taken modulo 8. The first five cases parse and render back. Cases 5 to 7 only
// parse or scan, so they look for crashes and sanitizer reports, not for round trips.
void parse_document(std::uint8_t which, std::string_view body) {
    switch (which % 8) {
        case 0:
            expect_well_formed(s3_api::_render_versioning_document(s3_api::_parse_versioning_document(body)));
            break;
        case 1:
            expect_well_formed(s3_api::_render_tagging_document(s3_api::_parse_tagging_document(body)));
            break;
        case 2: {
            // The renderer gets the rules after _sanitize_cors_rules, not as parsed, so the check
            // covers the form the sanitizer produces.
            util::Json rules = s3_api::_parse_cors_document(body);
            expect_well_formed(s3_api::_render_cors_document(s3_api::_sanitize_cors_rules(rules)));
            break;
        }
        case 3:
            expect_well_formed(s3_api::_render_encryption_document(s3_api::_parse_encryption_document(body)));
            break;
        case 4:
            expect_well_formed(s3_api::_render_lifecycle_config(s3_api::_parse_lifecycle_config(body)));
            break;
        case 5:
            (void)s3_api::_parse_complete_document(body);
            break;
        case 6:
            // Rule children are walked only when the document parses. Reading each node's text
            // exercises the lookup helpers on any tree the parser accepts.
            if (auto document = s3_api::parse_config_document(body)) {
                for (auto node : s3_api::find_children(document.root(), "Rule")) (void)s3_api::node_text(node);
            }
            break;
        default:
            (void)s3_api::parse_decimal_integer(body);
            (void)s3_api::is_blank(body);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte, and reading data[0] would go past the buffer.
    if (size == 0) return 0;
    // The body is the size-1 bytes after the selector. It is a view into libFuzzer's buffer, used
    // only while this call runs.
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    // DocumentError and S3Error are the expected ways to reject a bad body. Any other exception
    // propagates out of the callback and counts as a failure.
    try {
        parse_document(data[0], body);
    } catch (const s3_api::DocumentError&) {
    } catch (const s3_api::S3Error&) {
    }
    return 0;
}
