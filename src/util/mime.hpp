#pragma once
// Media types guessed from file names: a built-in table of common extensions, overlaid by the
// host's /etc/mime.types where one is installed (the host's list wins, as it is kept current).
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace harlix::util {

class MimeTable {
public:
    // An empty table; `with_defaults` starts from the built-in list.
    static MimeTable with_defaults();

    // Maps ".ext" (or "ext") to the media type; a later call for the same extension wins.
    void add(std::string_view extension, std::string mimetype);
    // Reads mime.types lines: "type ext ext ...", "#" starts a comment.
    void read(std::istream& in);

    // The media type for the name's extension: the text after the last "." of its last path
    // segment, compared without case. A name whose only dot leads the segment (".profile") has
    // no extension.
    std::optional<std::string> guess(std::string_view name) const;

private:
    std::unordered_map<std::string, std::string> types_;  // lower-case extension without dot
};

// The process's table: defaults plus /etc/mime.types, loaded on first use.
const MimeTable& mime_table();

// mime_table().guess(name).
std::optional<std::string> guess_mime_type(std::string_view name);

}  // namespace harlix::util
