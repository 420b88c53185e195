#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/http/headers.hpp"
#include "util/fs.hpp"
#include "util/stream.hpp"

namespace harlix::http {

// A byte range of an open file, streamed in bounded blocks.
struct FileBody {
    util::UniqueFd fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Bytes produced as they are sent; without a length the answer is chunked.
struct StreamBody {
    std::unique_ptr<util::InputStream> source;
    std::optional<std::uint64_t> length;
};

struct Response {
    int status = 200;
    Headers headers;
    std::variant<std::monostate, std::string, FileBody, StreamBody> body;
    bool close_connection = false;

    // The Content-Length the body implies, if it has one.
    std::optional<std::uint64_t> body_length() const;

    static Response text(int status, std::string body, std::string_view mimetype = "text/plain");
    static Response html(int status, std::string body) { return text(status, std::move(body), "text/html"); }
    static Response json(int status, std::string body) { return text(status, std::move(body), "application/json"); }
    static Response redirect(std::string location, int status = 302);
    static Response empty(int status);
};

// The Content-Type value for a media type: textual types get "; charset=utf-8".
std::string content_type_for(std::string_view mimetype);

// The reason phrase of a status code ("Not Found").
std::string_view status_reason(int status);

}  // namespace harlix::http
