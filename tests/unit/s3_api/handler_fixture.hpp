/*
 * Extends ApiFixture with helpers that send requests through the handlers either with the admin
 * key pair or with headers the caller chooses, and that pull Code and Message out of an error
 * body. admin_call puts the admin headers first and goes through call, which builds the request
 * and sends it. put and read use storage() directly and bypass the handlers, so a test can seed
 * objects and check what a request stored.
 */
#pragma once
// Calls of the S3 handlers as the admin or anyone else, and what the answers hold.
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "util/stream.hpp"

namespace harlix::s3_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HandlerFixture : public ApiFixture {
protected:
    static HeaderList admin() { return {{"X-Access-Key", ADMIN_KEY}, {"X-Secret-Key", ADMIN_SECRET}}; }

    http::Response call(const std::string& method, const std::string& target, HeaderList headers = {},
                        std::string body = {}) {
        return send(make_request(method, target, std::move(headers), std::move(body)));
    }

    http::Response admin_call(const std::string& method, const std::string& target, HeaderList extra = {},
                              std::string body = {}) {
        HeaderList headers = admin();
        headers.insert(headers.end(), extra.begin(), extra.end());
        return call(method, target, std::move(headers), std::move(body));
    }

    // The text of the first element of that name in a document ("" when there is none).
    static std::string element(const std::string& document, const std::string& name) {
        // This is a plain text search, not XML parsing: it finds only a bare <name> tag without
        // attributes. When no closing tag follows, the npos arithmetic makes substr return the
        // rest of the document.
        auto start = document.find("<" + name + ">");
        if (start == std::string::npos) return "";
        start += name.size() + 2;
        return document.substr(start, document.find("</" + name + ">", start) - start);
    }
    static std::string code_of(const http::Response& r) { return element(body_of(r), "Code"); }
    // The message with the XML escapes of text undone.
    static std::string message_of(const http::Response& r) {
        std::string text = element(body_of(r), "Message"), out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool replaced = false;
            // Only these three escapes are undone, one pass at each position, so "&amp;lt;"
            // becomes "&lt;" and not "<". The step skips the escape's remaining characters,
            // because the loop adds one more.
            for (auto [escape, c] : {std::pair{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}}) {
                std::string_view e(escape);
                if (text.compare(i, e.size(), e) == 0) {
                    out += c;
                    i += e.size() - 1;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) out += text[i];
        }
        return out;
    }

    void put(const std::string& bucket, const std::string& key, std::string data) {
        util::StringInputStream in(std::move(data));
        storage().put_object(bucket, key, in);
    }
    std::string read(const std::string& bucket, const std::string& key) {
        util::FileInputStream in(storage().open_object(bucket, key));
        return in.read_all();
    }
};

}  // namespace harlix::s3_test
