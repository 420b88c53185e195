#pragma once
// The documents of multipart uploads: the completion request and the three answers.
#include <string>
#include <string_view>
#include <vector>

#include "app/http/request.hpp"
#include "s3_api/xml.hpp"
#include "storage/records.hpp"

namespace harlix::s3_api {

// The parts of a CompleteMultipartUpload body in document order. A Part lacking PartNumber or
// ETag is skipped; an empty PartNumber counts as 0; double quotes around an ETag are removed.
// MalformedXML (S3Error): "Unable to parse XML document", "Root element must be
// CompleteMultipartUpload", "PartNumber must be an integer".
std::vector<storage::CompletedPart> _parse_complete_document(std::string_view body);

XmlElement _render_initiate_result(std::string_view bucket, std::string_view key, std::string_view upload_id);

// `location` is the object's URL (see object_location).
XmlElement _render_complete_result(std::string_view location, std::string_view bucket, std::string_view key,
                                   std::string_view etag);

// Every part in one answer; the caller is both initiator and owner.
XmlElement _render_list_parts(std::string_view bucket, std::string_view key, std::string_view upload_id,
                              std::string_view access_key, std::string_view display_name,
                              const std::vector<storage::MultipartPart>& parts);

// The request's base URL ("http://host/", after proxy headers), the bucket, "/" and the key.
std::string object_location(const http::Request& request, std::string_view bucket, std::string_view key);

}  // namespace harlix::s3_api
