#pragma once
// The XML documents of the bucket and object sub-resources: request parsers, the sanitising of
// parsed rules, and the renderers of the answers. All are pure functions over text and JSON so
// that the handlers stay thin. The parsed forms are the JSON values the storage engine keeps in
// `.bucket.json` (tags, CORS rules, default encryption, lifecycle rules) or in an object's
// sidecar (object tags).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "app/http/request.hpp"
#include "s3_api/xml.hpp"
#include "storage/records.hpp"
#include "util/json.hpp"

namespace harlix::s3_api {

// A request document that is unreadable or of the wrong shape. Handlers answer it MalformedXML
// (400) with the message.
class DocumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A parsed request body, or the parser's description of why it is not XML.
struct ParsedDocument {
    std::unique_ptr<pugi::xml_document> document;  // null when the body did not parse
    std::string error;                             // the parser's description when it did not

    explicit operator bool() const { return document != nullptr; }
    pugi::xml_node root() const { return document->document_element(); }
};

// Parses a configuration body as parse_xml does (no external entities, one root element), but
// keeps text made only of white space when it is an element's whole content, so that a tag value
// of two spaces stays two spaces.
ParsedDocument parse_config_document(std::string_view body);

// A decimal integer with optional surrounding white space and sign ("42", " -3 ", "+7");
// nothing for anything else, an empty text included.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text);

// True when the body is empty or white space only.
bool is_blank(std::string_view body);

// ---- versioning (misc.cpp)

// The VersioningConfiguration of a PUT: true for Status "Enabled", false for "Suspended" or no
// Status. DocumentError: "Request body is required", "Unable to parse XML document",
// "Root element must be VersioningConfiguration", "Status must be Enabled or Suspended".
bool _parse_versioning_document(std::string_view body);
XmlElement _render_versioning_document(bool enabled);

// ---- tags (tagging.cpp)

// Tags in document order; a tag whose trimmed key is empty is left out, values are kept as sent.
// DocumentError: "Malformed XML", "Root element must be Tagging".
std::vector<storage::Tag> _parse_tagging_document(std::string_view body);
XmlElement _render_tagging_document(const std::vector<storage::Tag>& tags);

// ---- CORS (cors.cpp)

// Rules as written: every AllowedOrigins, AllowedMethods, AllowedHeaders and ExposeHeaders list
// (entries untrimmed, possibly empty), and MaxAgeSeconds when the rule has one.
// DocumentError: "Malformed XML", "Root element must be CORSConfiguration",
// "MaxAgeSeconds must be an integer".
util::Json _parse_cors_document(std::string_view body);
// Entries trimmed, empty ones dropped, methods upper-cased; empty header lists left out.
// DocumentError: "Each CORSRule must include AllowedOrigin and AllowedMethod entries".
util::Json _sanitize_cors_rules(const util::Json& rules);
XmlElement _render_cors_document(const util::Json& rules);

// ---- default encryption (encryption.cpp): {"Rules": [...]}

// DocumentError: "Malformed XML", "Root element must be ServerSideEncryptionConfiguration",
// "SSEAlgorithm is required", "At least one Rule is required".
util::Json _parse_encryption_document(std::string_view body);
XmlElement _render_encryption_document(const util::Json& configuration);

// ---- lifecycle (lifecycle.cpp): list of rule objects

// DocumentError: "Unable to parse XML document: " + the parser's description,
// "Root element must be LifecycleConfiguration", or the message of a day count that is not an
// integer.
util::Json _parse_lifecycle_config(std::string_view body);
XmlElement _render_lifecycle_config(const util::Json& rules);

// ---- location and ACL (misc.cpp)

// LocationConstraint: the region, or an empty element for us-east-1.
XmlElement _render_location_document(std::string_view region);
// AccessControlPolicy granting FULL_CONTROL to the caller, who is also the owner.
XmlElement _render_acl_document(std::string_view access_key, std::string_view display_name);

// ---- quota (misc.cpp): JSON, not XML

// The limits of a quota PUT; an absent limit is no limit.
struct QuotaLimits {
    std::optional<std::int64_t> max_size_bytes;
    std::optional<std::int64_t> max_objects;
    bool operator==(const QuotaLimits&) const = default;
};

// Reads the JSON body of a quota PUT (nothing: no JSON body). Refusals are S3Errors:
// MalformedRequest "Request body must be JSON with quota limits" (no body, an empty or false
// value, or a value that is not an object); InvalidArgument "At least one of max_size_bytes or
// max_objects is required", "NAME must be non-negative" and "NAME must be an integer".
QuotaLimits _parse_quota_body(const std::optional<util::Json>& body);

// {"quota": {"max_bytes", "max_objects"}, "usage": {"bytes", "objects"}}; absent limits are null.
util::Json _quota_answer(std::optional<std::uint64_t> max_bytes, std::optional<std::uint64_t> max_objects,
                         std::uint64_t bytes, std::uint64_t objects);

// ---- version listing (misc.cpp)

// The parameters of GET ?versions that are interpreted.
struct VersionsQuery {
    std::string prefix;
    std::string delimiter;    // shown in the answer, never used for grouping
    std::string key_marker;
    // With key-marker: resume inside that key, after this version ("null" is the current one).
    std::string version_id_marker;
    std::int64_t max_keys = 1000;
};

// Reads prefix, delimiter, key-marker, version-id-marker and max-keys (values above 1000 count
// as 1000).
// InvalidArgument (S3Error) when max-keys is not a decimal integer.
VersionsQuery versions_query(const http::Request& request);

// A key's archived versions, newest first. A StorageError skips the key's versions.
using ArchivedVersionsOf = std::function<std::vector<storage::ObjectVersion>(const std::string& key)>;

// ListVersionsResult over the bucket's current objects (in key order): each kept object's current
// version followed by its archived ones, at most max_keys versions in all. A truncated page names
// the last version listed in NextVersionIdMarker as well as its key in NextKeyMarker, so that
// paging clients that send both back resume inside a key instead of losing its older versions.
XmlElement _render_versions_listing(std::string_view bucket, const VersionsQuery& query,
                                    const std::vector<storage::ObjectMeta>& objects,
                                    const ArchivedVersionsOf& archived_versions);

// ---- helpers shared by the renderers

// The text of a stored JSON value: a string as it is, a number in decimal, a flag as
// "true"/"false", null and anything else as empty.
std::string json_text(const util::Json& value);

// Whether a stored JSON value counts as set: false, 0, null and empty texts, lists and objects
// do not.
bool json_truthy(const util::Json& value);

}  // namespace harlix::s3_api
