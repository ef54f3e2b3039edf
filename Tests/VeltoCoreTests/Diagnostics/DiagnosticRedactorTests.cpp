#include "VeltoCore/Diagnostics/DiagnosticRedactor.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace velto::core {
namespace {

std::string redact(std::string_view text) {
    return DiagnosticRedactor::redact(text, "/home/someone");
}

TEST(DiagnosticRedactor, Rules) {
    const struct {
        const char* text;
        const char* redacted;
    } cases[] = {
        {"", ""},
        {"nothing to see here, 3 items", "nothing to see here, 3 items"},
        // Credentials.
        {"Authorization: Bearer abc.def-ghi", "<令牌>"},
        {"token=abc123 next", "<令牌> next"},
        {"password: hunter2, then", "<令牌>, then"},
        {"secret = \"two words\" after", "<令牌> after"},
        {"'key': 'v a l'", "<令牌>"},
        {"keyboard=1 secretary: 2", "keyboard=1 secretary: 2"},
        // Longer names end in one of the words, whatever the value's length.
        {"api_key=abc", "<令牌>"},
        {"apiKey: abc", "<令牌>"},
        {"access_token=abc&x=1", "<令牌>"},
        {"client_secret=s3cr3t;", "<令牌>;"},
        {"X-Api-Key: abc", "<令牌>"},
        {"MyAccessToken=abc and monkey=banana", "<令牌> and monkey=banana"},
        {"'client_secret': 'a b'", "<令牌>"},
        {"{\"api_key\": \"abc\"}", "{<令牌>}"},
        {"Authorization: Basic dXNlcjpwYXNz", "<令牌>"},
        {"authorization=basic dXNl next", "<令牌> next"},
        {"jwt eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl end", "jwt <令牌> end"},
        {"key sk-abc_DEF-123 used", "key <令牌> used"},
        // Mailboxes.
        {"write to a.b+c@example.co.uk.", "write to <邮箱>."},
        {"a@b@c.com", "a@<邮箱>"},
        {"user@localhost stays", "user@localhost stays"},
        {"x`y@mail.example z", "<邮箱> z"},
        // Long runs.
        {"id 0123456789abcdef0123456789abcdef!", "id <令牌>!"},
        {"id 0123456789abcdef0123456789abcde!", "id 0123456789abcdef0123456789abcde!"},
        {"/abcdefghijabcdefghijabcdefghijabcdefghij", "<令牌>"},
        {"uuid 123e4567-e89b-12d3-a456-426614174000.", "uuid <令牌>."},
        // Paths.
        {"see file:///tmp/a b.txt，then", "see <路径>，then"},
        {"at /var/log/my app/x.log\nnext", "at <路径>\nnext"},
        {"at /single stays", "at /single stays"},
        {"https://example.com/a/b", "https:/<路径>"},
        {"https://example.com", "https://example.com"},
        {"opened /home/someone/Documents/notes.txt today", "opened <路径>"},
        {"home /home/someone and /home/someone/Desktop", "home ~ and ~/Desktop"},
        {"codes NSPOSIXErrorDomain#2 at 2026-03-01T08:15:30Z, 3 events",
         "codes NSPOSIXErrorDomain#2 at 2026-03-01T08:15:30Z, 3 events"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact(c.text), c.redacted) << c.text;
    }
}

TEST(DiagnosticRedactor, PlaceholdersSitSideBySide) {
    EXPECT_EQ(redact("file:///tmp/x?token=abc"), "<路径><令牌>");
}

TEST(DiagnosticRedactor, TheRootAsHomeShortensNothing) {
    EXPECT_EQ(DiagnosticRedactor::redact("/a b", "/"), "/a b");
    EXPECT_EQ(DiagnosticRedactor::redact("/a b", ""), "/a b");
}

// A megabyte of address characters without an "@" (or of anything else) takes a single
// pass per rule. (The speed itself is measured by bench-diagnostics; this only shows the
// result of such a body.)
TEST(DiagnosticRedactor, LargeBodies) {
    const std::string letters(1 << 20, 'a');
    EXPECT_EQ(redact(letters), "<令牌>");
    std::string words;
    while (words.size() < (1u << 20))
        words += "a.b ";
    EXPECT_EQ(redact(words), words);
}

}  // namespace
}  // namespace velto::core
