#include "VeltoBase/Platform/FileUrl.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velto::base {
namespace {

TEST(FileUrl, EncodesPathsAsUrlPaths) {
    struct Case {
        const char* path;
        bool directory;
        const char* url;
    };
    const Case cases[] = {
        {"/", false, "file:///"},
        {"/", true, "file:///"},
        {"/tmp/lib", false, "file:///tmp/lib"},
        {"/tmp/lib", true, "file:///tmp/lib/"},
        {"/tmp/lib/", true, "file:///tmp/lib/"},
        {"/a b/c#d?e%f", false, "file:///a%20b/c%23d%3Fe%25f"},
        {"/x/!$&'()*+,;=:@-._~", false, "file:///x/!$&'()*+,;=:@-._~"},
        {"/x/\"<>\\^`{|}[]", false, "file:///x/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
        {"/库/文件.md", false, "file:///%E5%BA%93/%E6%96%87%E4%BB%B6.md"},
        {"/x/\n\t\x7f", false, "file:///x/%0A%09%7F"},
        {"/x/\xff", false, "file:///x/%FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileUrl::string(c.path, c.directory), c.url) << c.path;
        auto back = FileUrl::path(c.url);
        ASSERT_TRUE(back) << c.url;
        std::string expected = c.path;
        while (expected.size() > 1 && expected.back() == '/')
            expected.pop_back();
        EXPECT_EQ(back->native(), expected) << c.url;
    }
}

TEST(FileUrl, ReadsEitherHexCaseAndLocalhost) {
    EXPECT_EQ(FileUrl::path("file:///a%2fb%e5%ba%93")->native(), "/a/b库");
    EXPECT_EQ(FileUrl::path("FILE://localhost/tmp/x")->native(), "/tmp/x");
    EXPECT_EQ(FileUrl::path("file:///tmp/x/")->native(), "/tmp/x");
}

TEST(FileUrl, PathTextKeepsTheSpellingAndAppendAddsToText) {
    EXPECT_EQ(FileUrl::pathText("file:///tmp/x/"), "/tmp/x/");
    EXPECT_EQ(FileUrl::pathText("file:///tmp/%E5%BA%93%2F"), "/tmp/库/");
    EXPECT_EQ(FileUrl::pathText("file:///"), "/");
    EXPECT_FALSE(FileUrl::pathText("file:///tmp/a b"));
    std::string out = "x";
    FileUrl::append(out, "/库 a", true);
    EXPECT_EQ(out, "xfile:///%E5%BA%93%20a/");
}

TEST(FileUrl, RefusesWhatNamesNoLocalFile) {
    const char* bad[] = {
        "",
        "/tmp/x",
        "file:",
        "file://",
        "file:/tmp/x",
        "https://example.com/x",
        "file://server/share/x",
        "file:///tmp/%",
        "file:///tmp/%4",
        "file:///tmp/%zz",
        "file:///tmp/a%00b",
        "file:///tmp/a b",
        "file:///tmp/x?y",
        "file:///tmp/x#y",
        "file:///tmp/\xe5\xba\x93",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(FileUrl::path(text)) << text;
        EXPECT_FALSE(FileUrl::pathText(text)) << text;
    }
}

// Every byte, literal between plain ones and percent-encoded: taken or refused as a file
// URL's path allows, and written back so that it reads the same.
TEST(FileUrl, EveryByteLiteralOrEncoded) {
    const std::string refused = "\"<>\\^`{|}[]?#";
    for (int byte = 1; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // "%" starts an escape ("%cd" is one), so it is not taken as itself.
        if (c != '%') {
            const bool literal = byte > 0x20 && byte < 0x7F && refused.find(c) == std::string::npos;
            const std::optional<std::filesystem::path> read =
                FileUrl::path(std::string("file:///ab") + c + "cd");
            EXPECT_EQ(read.has_value(), literal) << byte;
            if (read) {
                EXPECT_EQ(read->native(), std::string("/ab") + c + "cd") << byte;
            }
        }

        constexpr char kHex[] = "0123456789ABCDEF";
        const std::string encoded =
            std::string("file:///ab%") + kHex[byte >> 4] + kHex[byte & 0xF] + "cd%20e";
        const std::optional<std::filesystem::path> decoded = FileUrl::path(encoded);
        ASSERT_TRUE(decoded) << byte;
        const std::string path = std::string("/ab") + c + "cd e";
        EXPECT_EQ(decoded->native(), path) << byte;
        EXPECT_EQ(FileUrl::path(FileUrl::string(path, false))->native(), path) << byte;
    }
}

}  // namespace
}  // namespace velto::base
