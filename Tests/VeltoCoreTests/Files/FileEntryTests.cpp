#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "VeltoCore/Files/FileEntry.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;

FileEntry::Date date(std::int64_t nanoseconds) {
    return FileEntry::Date(std::chrono::nanoseconds(nanoseconds));
}

FileEntry file(std::string id, std::optional<FileEntry::Date> modified = date(1'000'000'000)) {
    const std::string name = id.substr(id.rfind('/') + 1);
    return FileEntry(id, name, "/lib/bubble/" + id, false, false, modified, 42, FileKind::markdown,
                     std::nullopt, std::nullopt);
}

FileEntry folder(std::string id, std::optional<std::vector<FileEntry>> children) {
    const auto count = children ? std::optional<std::int64_t>(children->size()) : std::nullopt;
    return FileEntry(id, id, "/lib/bubble/" + id, true, true, date(5), std::nullopt,
                     FileKind::folder, std::move(children), count);
}

TEST(FileEntry, KeepsEveryField) {
    const FileEntry entry("docs/a.md", "a.md", "/lib/docs/a.md", false, false, date(7), 12,
                          FileKind::markdown, std::nullopt, std::nullopt);
    EXPECT_EQ(entry.id(), "docs/a.md");
    EXPECT_EQ(entry.name(), "a.md");
    EXPECT_EQ(entry.url(), "/lib/docs/a.md");
    EXPECT_FALSE(entry.isDirectory());
    EXPECT_FALSE(entry.isBubble());
    EXPECT_EQ(entry.modifiedAt(), date(7));
    EXPECT_EQ(entry.size(), 12);
    EXPECT_EQ(entry.kind(), FileKind::markdown);
    EXPECT_FALSE(entry.children().has_value());
    EXPECT_FALSE(entry.childCount().has_value());
}

TEST(FileEntry, EqualityAndHashCoverEveryField) {
    const std::hash<FileEntry> hash;
    const FileEntry base = folder("d", std::vector{file("d/a.md"), file("d/b.md")});
    const FileEntry same = folder("d", std::vector{file("d/a.md"), file("d/b.md")});
    EXPECT_EQ(base, same);
    EXPECT_EQ(hash(base), hash(same));

    const FileEntry different[] = {
        // A child whose date moved by one nanosecond.
        folder("d", std::vector{file("d/a.md", date(1'000'000'001)), file("d/b.md")}),
        folder("d", std::vector{file("d/b.md"), file("d/a.md")}),
        folder("d", std::vector{file("d/a.md")}),
        folder("d", std::vector<FileEntry>{}),
        folder("d", std::nullopt),
        FileEntry("d", "d", "/lib/bubble/d", true, false, date(5), std::nullopt, FileKind::folder,
                  std::vector{file("d/a.md"), file("d/b.md")}, 2),
        FileEntry("d", "d", "/lib/bubble//d", true, true, date(5), std::nullopt, FileKind::folder,
                  std::vector{file("d/a.md"), file("d/b.md")}, 2),
    };
    for (const FileEntry& other : different) {
        EXPECT_NE(base, other);
        EXPECT_EQ(base.id(), other.id());
    }
}

TEST(FileEntry, DifferentDatesAreDifferentValuesWithTheSameId) {
    const FileEntry a = file("a.md", date(1'000'000'000));
    const FileEntry b = file("a.md", date(1'000'000'000) + 1ns);
    const FileEntry c = file("a.md", std::nullopt);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a.id(), c.id());
    EXPECT_NE(std::hash<FileEntry>()(a), std::hash<FileEntry>()(b));
}

}  // namespace
}  // namespace velto::core
