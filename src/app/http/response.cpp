/*
 * Builds Response values with their headers set, and supplies the Content-Type and reason-phrase
 * helpers. The body variant decides the length: a string or a file range knows its length, a
 * stream may not, and no body counts as zero.
 */
#include "app/http/response.hpp"

namespace harlix::http {

std::optional<std::uint64_t> Response::body_length() const {
    if (std::holds_alternative<std::monostate>(body)) return 0;
    if (auto* s = std::get_if<std::string>(&body)) return s->size();
    // For a file, the length is the promised range, not the size of the file on disk.
    if (auto* f = std::get_if<FileBody>(&body)) return f->length;
    // A stream without a length returns nullopt here.
    return std::get<StreamBody>(body).length;
}

std::string content_type_for(std::string_view mimetype) {
    auto ends_with = [&](std::string_view s) {
        return mimetype.size() >= s.size() && mimetype.substr(mimetype.size() - s.size()) == s;
    };
    bool textual = mimetype.substr(0, 5) == "text/" || mimetype == "application/xml" ||
                   mimetype == "application/javascript" || mimetype == "application/ecmascript" ||
                   mimetype == "application/sql" || mimetype == "application/xml-dtd" || ends_with("+xml");
    std::string out(mimetype);
    // A type that already names a charset is kept unchanged: "text/html" becomes "text/html;
    // charset=utf-8", but "text/csv; charset=latin1" stays as it is.
    if (textual && mimetype.find("charset") == std::string_view::npos) out += "; charset=utf-8";
    return out;
}

Response Response::text(int status, std::string body, std::string_view mimetype) {
    Response r;
    r.status = status;
    // set replaces any earlier Content-Type, so the response carries exactly one.
    r.headers.set("Content-Type", content_type_for(mimetype));
    r.body = std::move(body);
    return r;
}

Response Response::redirect(std::string location, int status) {
    // The body is a small HTML page linking to the target, and the Location header carries the
    // same string. The default status is 302.
    Response r = html(status, "<!doctype html>\n<title>Redirecting...</title>\n<p>Redirecting to <a href=\"" +
                                  location + "\">" + location + "</a>.</p>\n");
    r.headers.set("Location", std::move(location));
    return r;
}

Response Response::empty(int status) {
    // This has no headers at all, not even Content-Type, and a monostate body, so body_length
    // reports 0.
    Response r;
    r.status = status;
    return r;
}

std::string_view status_reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 507: return "Insufficient Storage";
        // Codes not listed here, such as 418, get "Unknown".
        default: return "Unknown";
    }
}

}  // namespace harlix::http
