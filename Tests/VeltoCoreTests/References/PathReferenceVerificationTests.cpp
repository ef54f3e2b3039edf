#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoCore/Store/PathDiagnostic.hpp"
#include "VeltoCoreTests/References/ReferenceLibrary.hpp"

namespace velto::core::pathreferenceverification {
namespace {

namespace fs = std::filesystem;
using namespace referencetest;
using velto::test::writeFile;

constexpr const char* kLiteralLeft = "旧地址字面量残留，需重扫或补解析规则";
constexpr const char* kStaleIndex = "索引仍指向旧地址";

class PathReferenceVerificationTest : public ReferenceLibraryTest {
protected:
    // The Bubble moved from "Old" to "New"; no document has been read.
    void move(PathReferenceIndex& references) {
        targetsAt(references, library, "Old");
        fs::rename(library / "Old", library / "New");
        targetsAt(references, library, "New");
    }

    PathFixupTicket ticket() const {
        PathFixupTicket ticket;
        ticket.recordID = "44444444-4444-4444-4444-444444444444";
        ticket.createdAt = "2026-01-01T00:00:00Z";
        ticket.status = std::string(PathFixupTicket::pending);
        ticket.pairs.push_back(PathFixupTicket::Pair{
            .uuid = kKeyB,
            .oldPath = "Old",
            .newPath = "New",
            .oldAbsolute = {root + "/Old"},
            .newAbsolute = {root + "/New"},
            .scopes = {},
        });
        return ticket;
    }

    static PathDiagnostic residue(const std::string& file, std::int64_t line, std::string text) {
        return PathDiagnostic{file, line, std::move(text), kLiteralLeft};
    }

    fs::path document = library / "New" / "doc.md";
    std::string key = root + "/New/doc.md";
};

TEST_F(PathReferenceVerificationTest, OldAddressesAreFoundOnlyWhereTheyStandAsPaths) {
    PathReferenceIndex references = index();
    move(references);
    PathFixupTicket moved = ticket();
    // A second move: a composed relative name, and an old place below /tmp.
    moved.pairs.push_back(PathFixupTicket::Pair{
        .uuid = kKeyC,
        .oldPath = "Caf\xC3\xA9",
        .newPath = "Cafe2",
        .oldAbsolute = {"/tmp/velto-nowhere/Old"},
        .newAbsolute = {},
        .scopes = {},
    });
    const std::string escapedRoot = replacedAll(root, "/", "\\/");
    const std::size_t limit = PathReferenceLimits::kMaximumBytes;
    const auto padded = [](std::string first, std::size_t size) {
        first.resize(size, 'x');
        return first;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::pair<std::int64_t, std::string>> found;
    };
    const Case cases[] = {
        {"a relative literal before a slash", "see Old/notes.md\n", {{1, "Old"}}},
        {"a relative literal starting a longer name", "see OldNotes/x.md\n", {}},
        {"a relative literal not followed by a slash", "see Old here\n", {}},
        {"an absolute literal starting a longer name", "path: " + root + "/Old2/x\n", {}},
        {"an absolute literal in parentheses", "(" + root + "/Old)\n", {{1, root + "/Old"}}},
        {"at the end of a line", "see " + root + "/Old\n", {{1, root + "/Old"}}},
        {"at the end of a CRLF line", "a\r\nsee " + root + "/Old\r\n", {{2, root + "/Old"}}},
        {"before a colon", root + "/Old:12\n", {{1, root + "/Old"}}},
        {"before a dot or a dash", root + "/Old.md " + root + "/Old-x\n", {}},
        {"before full-width punctuation",
         root + "/Old，\n" + root + "/Old。\n" + root + "/Old；\n" + root + "/Old：\n",
         {{1, root + "/Old"}, {2, root + "/Old"}, {3, root + "/Old"}, {4, root + "/Old"}}},
        {"after a letter or a digit", "xOld/a 1Old/a 见Old/a\n", {}},
        {"after a path character", "~Old/a %Old/a -Old/a _Old/a .Old/a /Old/a\n", {}},
        {"after a full-width parenthesis", "见（Old/a）\n", {{1, "Old"}}},
        {"with escaped slashes",
         "{\"p\":\"" + escapedRoot + "\\/Old\\/x.md\"}\n",
         {{1, root + "/Old"}}},
        {"a relative literal with escaped slashes", "{\"p\":\"Old\\/x.md\"}\n", {{1, "Old"}}},
        {"on a later line", "one\ntwo\nthree Old/x\n", {{3, "Old"}}},
        {"two literals on one line", "Old/a " + root + "/Old/b\n", {{1, root + "/Old"}}},
        {"after a byte-order mark", "\xEF\xBB\xBFOld/x\n", {{1, "Old"}}},
        {"composed from decomposed text", "see Cafe\xCC\x81/x\n", {{1, "Caf\xC3\xA9"}}},
        {"in the long form below /private",
         "/private/tmp/velto-nowhere/Old/a\n/tmp/velto-nowhere/Old/a\n",
         {{1, "/private/tmp/velto-nowhere/Old"}, {2, "/tmp/velto-nowhere/Old"}}},
        {"exactly the limit", padded("see Old/x\n", limit), {{1, "Old"}}},
        {"one byte over the limit", padded("see Old/x\n", limit + 1), {}},
        {"invalid UTF-8", "see Old/x\n\xFF\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(document, c.bytes);
        std::vector<PathDiagnostic> expected;
        for (const auto& [line, text] : c.found)
            expected.push_back(residue(key, line, text));
        EXPECT_EQ(references.verify(moved), expected);
    }
}

TEST_F(PathReferenceVerificationTest, StaleReferencesOfTheIndexAreReported) {
    writeFile(library / "A" / "doc.md", "one\nrel ./../Old/x.md\n");
    PathReferenceIndex references = index();
    reconcileAt(references, library, "Old");
    fs::rename(library / "Old", library / "New");
    targetsAt(references, library, "New");

    EXPECT_EQ(references.verify(ticket()),
              (std::vector<PathDiagnostic>{
                  {root + "/A/doc.md", 2, "./../Old/x.md", kStaleIndex},
              }));
}

TEST_F(PathReferenceVerificationTest, CorrectReferencesMaskOldTextOnlyWhileTheHashMatches) {
    // A new Bubble took the old place: "Old/x.md" names it, correctly.
    PathReferenceIndex references = index();
    move(references);
    fs::create_directories(library / "Old");
    const fs::path note = library / "A" / "note.md";
    const std::string noteKey = root + "/A/note.md";
    struct Case {
        const char* name;
        std::string indexed;
        std::optional<std::string> edited;  // written after indexing
        std::vector<PathDiagnostic> expected;
    };
    const Case cases[] = {
        {"the reference alone", "see Old/x.md\n", std::nullopt, {}},
        {"old text outside the reference",
         "see Old/x.md #Old/a\n",
         std::nullopt,
         {residue(noteKey, 1, "Old")}},
        {"the document changed since",
         "see Old/x.md\n",
         "see Old/x.md\n\n",
         {residue(noteKey, 1, "Old")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(note, c.indexed);
        reconcileAt(references, library, "New", "Old");
        const auto& entry = references.snapshot().files.at(noteKey);
        ASSERT_FALSE(entry.references.empty());
        ASSERT_EQ(entry.references[0].targetUUID, kKeyC);
        if (c.edited) writeFile(note, *c.edited);
        PathFixupTicket alias = ticket();
        alias.incremental = true;
        alias.candidates = std::vector<PathFixupTicket::Candidate>{{.path = noteKey}};
        EXPECT_EQ(references.verify(alias), c.expected);
    }
}

TEST_F(PathReferenceVerificationTest, AnAliasTicketReadsOnlyItsCandidates) {
    PathReferenceIndex references = index();
    move(references);
    for (const char* name : {"one.md", "two.md"})
        writeFile(library / "A" / name, "see Old/x\n");
    writeFile(document, "see Old/x\n");

    PathFixupTicket alias = ticket();
    alias.incremental = true;
    alias.candidates = std::vector<PathFixupTicket::Candidate>{{.path = root + "/A/one.md"}};
    EXPECT_EQ(references.verify(alias),
              (std::vector<PathDiagnostic>{residue(root + "/A/one.md", 1, "Old")}));

    // A change ticket looks into the moved Bubble instead.
    EXPECT_EQ(references.verify(ticket()), (std::vector<PathDiagnostic>{residue(key, 1, "Old")}));
}

TEST_F(PathReferenceVerificationTest, TheMovedBubbleAndItsInternalFolderAreListed) {
    PathReferenceIndex references = index();
    move(references);
    const fs::path internal = internalFolderOfB();
    const std::string decomposed = "cafe\xCC\x81.md";
    writeFile(library / "New" / decomposed, "see Old/x\n");
    writeFile(library / "New" / "sub" / "deep.txt", "x\nsee Old/x\n");
    writeFile(library / "New" / ".hidden" / "x.md", "see Old/x\n");
    writeFile(library / "New" / "node_modules" / "x.md", "see Old/x\n");
    writeFile(library / "New" / "picture.png", "see Old/x\n");
    writeFile(internal / "memory.md", "see Old/x\n");
    writeFile(internal / "history" / "x.md", "see Old/x\n");
    writeFile(dir.path() / "outside" / "x.md", "see Old/x\n");
    fs::create_directory_symlink(dir.path() / "outside", library / "New" / "link");

    EXPECT_EQ(references.verify(ticket()), (std::vector<PathDiagnostic>{
                                               residue(root + "/New/caf\xC3\xA9.md", 1, "Old"),
                                               residue(root + "/New/sub/deep.txt", 2, "Old"),
                                               residue(internal.native() + "/memory.md", 1, "Old"),
                                           }));
}

TEST_F(PathReferenceVerificationTest, PlacesThatCannotBeExaminedAreFindings) {
    PathReferenceIndex references = index();
    move(references);
    writeFile(document, "see Old/x\n");
    writeFile(library / "New" / "bad.md", "see Old/x\n");
    writeFile(library / "New" / "sub" / "x.md", "see Old/x\n");
    writeFile(internalFolderOfB() / "memory.md", "see Old/x\n");
    disk->setHook([](const velto::test::FsCallInfo& call) -> long {
        const bool open =
            call.call == velto::test::FsCall::openat || call.call == velto::test::FsCall::openat2;
        if (open && (call.path.ends_with("New/sub") || call.path.ends_with("New/bad.md")))
            return -EACCES;
        return 0;
    });

    const std::vector<PathDiagnostic> found = references.verify(ticket());
    const std::string denied = JournalError::io(library / "New", EACCES).userMessage();

    EXPECT_EQ(found, (std::vector<PathDiagnostic>{
                         {root + "/New", 0, "", "复查枚举失败：" + denied},
                         {root + "/New/bad.md", 0, "", "复查无法读取：" + denied},
                         residue(key, 1, "Old"),
                         residue(internalFolderOfB().native() + "/memory.md", 1, "Old"),
                     }));
}

TEST_F(PathReferenceVerificationTest, ATicketWithNothingLeftHasNoFindings) {
    PathReferenceIndex references = index();
    move(references);
    writeFile(document, "see New/x and " + root + "/New/y\n");
    EXPECT_TRUE(references.verify(ticket()).empty());
    // Nothing moved at all: no literal, no folder.
    EXPECT_TRUE(references.verify(PathFixupTicket{}).empty());
}

}  // namespace
}  // namespace velto::core::pathreferenceverification
