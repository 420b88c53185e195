/*
 * Keeps a map from lower-case extension to media type. with_defaults fills it from the built-in
 * list, and read overlays mime.types lines through add, so later entries replace earlier ones.
 * guess extracts a name's extension and looks it up. mime_table builds the process-wide table
 * once, defaults first and host file second, which is what lets the host's entries win.
 */
#include "util/mime.hpp"

#include <fstream>
#include <sstream>

#include "util/encoding.hpp"

namespace harlix::util {
namespace {

// Common types, for hosts without a mime.types file.
constexpr std::pair<std::string_view, std::string_view> DEFAULT_TYPES[] = {
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/plain"},
    {"cpp", "text/plain"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/plain"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ics", "text/calendar"},
    {"jar", "application/java-archive"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sql", "application/sql"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"text", "text/plain"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/x-wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xht", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xsl", "application/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
};

std::string normalize_extension(std::string_view extension) {
    // Only one leading dot is removed, so "..gz" is stored as ".gz". guess never produces a key
    // with a dot, so such an entry can never match.
    if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    return ascii_lower(extension);
}

}  // namespace

MimeTable MimeTable::with_defaults() {
    MimeTable table;
    for (const auto& [extension, mimetype] : DEFAULT_TYPES) table.add(extension, std::string(mimetype));
    return table;
}

void MimeTable::add(std::string_view extension, std::string mimetype) {
    std::string ext = normalize_extension(extension);
    // Empty extensions are never stored, so an empty lookup key in guess always misses.
    if (ext.empty() || mimetype.empty()) return;
    types_[std::move(ext)] = std::move(mimetype);
}

void MimeTable::read(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
        // Everything from the first # on is dropped, so a comment may follow entries on the same
        // line.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string mimetype, extension;
        // Blank and comment-only lines have no first word and are skipped. A type with no
        // extensions after it adds nothing.
        if (!(words >> mimetype)) continue;
        while (words >> extension) add(extension, mimetype);
    }
}

std::optional<std::string> MimeTable::guess(std::string_view name) const {
    // The name is cut at its last slash, so a dot in a directory name, as in "v1.2/README", is not
    // taken for an extension.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // Leading dots belong to the name, not to an extension.
    std::size_t start = name.find_first_not_of('.');
    if (start == std::string_view::npos) return std::nullopt;
    auto dot = name.rfind('.');
    // For ".profile", start is 1 and the last dot is at 0, before start, so there is no extension.
    // "..tar.gz" yields "gz", and "name" has no dot at all. "file." yields an empty extension,
    // which add never stores, so the lookup misses.
    if (dot == std::string_view::npos || dot < start) return std::nullopt;
    // The map holds lower-case keys, so the extension is lowered before the lookup, and
    // "PHOTO.JPG" finds the jpg entry.
    auto it = types_.find(ascii_lower(name.substr(dot + 1)));
    if (it == types_.end()) return std::nullopt;
    return it->second;
}

const MimeTable& mime_table() {
    // The initialiser of a function-local static runs once, even when several threads ask first at
    // the same time; later calls share the table read-only.
    static const MimeTable table = [] {
        MimeTable t = MimeTable::with_defaults();
        std::ifstream host("/etc/mime.types");
        // A missing or unreadable host file leaves the built-in defaults as they are.
        if (host) t.read(host);
        return t;
    }();
    return table;
}

std::optional<std::string> guess_mime_type(std::string_view name) { return mime_table().guess(name); }

}  // namespace harlix::util
