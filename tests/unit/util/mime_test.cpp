/*
 * Tests MimeTable's extension lookup. guess takes the text after the final dot of the last path
 * segment and matches it regardless of case. A table read from a host-format stream adds or
 * overrides mappings and leaves the other defaults alone. The process-wide guess_mime_type is
 * checked against a few common types.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "util/mime.hpp"

using namespace harlix::util;

TEST(Mime, GuessesFromTheLastExtensionOfTheLastSegment) {
    MimeTable table = MimeTable::with_defaults();
    struct Case {
        const char* name;
        std::optional<std::string> type;
    };
    const Case cases[] = {
        {"a.html", "text/html"},
        {"dir/photo.JPG", "image/jpeg"},
        {"archive.tar.gz", "application/gzip"},
        {"image.svg", "image/svg+xml"},
        {"old.site/index", std::nullopt},  // the dot is in a directory name
        {".profile", std::nullopt},        // a leading dot starts no extension
        {"..hidden.txt", "text/plain"},
        {"trailing.", std::nullopt},
        {"noext", std::nullopt},
        {"weird.unknownext", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(table.guess(c.name), c.type) << c.name;
}

TEST(Mime, HostListOverridesAndExtendsTheDefaults) {
    MimeTable table = MimeTable::with_defaults();
    std::istringstream host(
        "# comment line\n"
        "text/javascript\t\t\tjs mjs   # trailing comment\n"
        "application/x-custom   cst\n"
        "type/without-extensions\n"
        "\n");
    // Each host line is a type followed by its extensions. Comment lines, trailing comments, blank
    // lines and a type with no extensions must all be read without disturbing the mappings around
    // them.
    table.read(host);
    EXPECT_EQ(table.guess("app.js"), "text/javascript");
    EXPECT_EQ(table.guess("x.CST"), "application/x-custom");
    EXPECT_EQ(table.guess("a.html"), "text/html");  // untouched default
}

TEST(Mime, ProcessTableKnowsCommonTypes) {
    EXPECT_EQ(guess_mime_type("notes.txt"), "text/plain");
    EXPECT_EQ(guess_mime_type("data.json"), "application/json");
    EXPECT_EQ(guess_mime_type("nothing-here"), std::nullopt);
}
