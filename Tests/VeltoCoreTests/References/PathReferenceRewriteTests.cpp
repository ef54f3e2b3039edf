#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoCoreTests/References/ReferenceLibrary.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::pathreferencerewrite {
namespace {

namespace fs = std::filesystem;
using namespace referencetest;
using velto::test::readFile;
using velto::test::writeFile;

class PathReferenceRewriteTest : public ReferenceLibraryTest {
protected:
    // Indexes the library with the Bubble at "Old", then moves it to "New" without reading
    // any document again.
    void indexThenMove(PathReferenceIndex& references) {
        reconcileAt(references, library, "Old");
        fs::rename(library / "Old", library / "New");
        targetsAt(references, library, "New");
    }

    fs::path document = library / "A" / "doc.md";
    std::string key = root + "/A/doc.md";
    std::string oldLiteral = root + "/Old/x.md";
    std::string newLiteral = root + "/New/x.md";
};

TEST_F(PathReferenceRewriteTest, EveryLiteralOfAMovedTargetIsRewrittenInItsOwnStyle) {
    const std::string text = "first " + root + "/Old/a.md and " + root + "/Old/b.md!\n" +
                             "rel ./../Old/c.md\n" + "home ~/Library/Old/d.md\n" + "url file://" +
                             root + "/Old/e.md?q#f\n" + "unset $NOPE/x.md\n";
    writeFile(document, text);
    PathReferenceIndex references = index();
    indexThenMove(references);
    const PathReferenceSnapshot before = references.snapshot();
    const std::int64_t read = references.scannedFiles;

    const std::optional<PathReferenceRewrite> result = references.rewrite(document);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->original, text);
    // A file-relative literal is written the way the parser writes relative paths.
    EXPECT_EQ(result->rewritten,
              replacedAll(replacedAll(text, "Old/", "New/"), "./../New", "../New"));
    EXPECT_EQ(result->unresolved, std::vector<std::string>{"unset $NOPE/x.md"});
    EXPECT_EQ(result->owner, kKeyA);
    // Only bytes are handed back: the document and the index stay as they were.
    EXPECT_EQ(readFile(document), text);
    EXPECT_EQ(references.snapshot(), before);
    EXPECT_EQ(references.scannedFiles, read);
}

TEST_F(PathReferenceRewriteTest, DocumentContentsDecideWhatIsRewritten) {
    const std::size_t limit = PathReferenceLimits::kMaximumBytes;
    const auto padded = [&](std::size_t size) {
        std::string bytes = oldLiteral + "\n";
        bytes.resize(size, 'x');
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> rewritten;  // none: no result
    };
    const Case cases[] = {
        {"a byte-order mark", "\xEF\xBB\xBF" + oldLiteral + "\n",
         "\xEF\xBB\xBF" + newLiteral + "\n"},
        {"CRLF line ends", "one\r\n" + oldLiteral + "\r\nthree\r\n",
         "one\r\n" + newLiteral + "\r\nthree\r\n"},
        {"exactly the limit", padded(limit), newLiteral + padded(limit).substr(oldLiteral.size())},
        {"one byte over the limit", padded(limit + 1), std::nullopt},
        {"invalid UTF-8", oldLiteral + "\n\xFF\xFE\n", std::nullopt},
        {"already current", newLiteral + " and " + newLiteral + "\n",
         newLiteral + " and " + newLiteral + "\n"},
        {"no literal at all", "plain text\n", "plain text\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(document, c.bytes);
        PathReferenceIndex references = index();
        fs::remove_all(references.url().parent_path());
        indexThenMove(references);
        const std::optional<PathReferenceRewrite> result = references.rewrite(document);
        fs::rename(library / "New", library / "Old");
        EXPECT_FALSE(references.lastError());
        if (!c.rewritten) {
            EXPECT_FALSE(result);
            continue;
        }
        ASSERT_TRUE(result);
        EXPECT_EQ(result->original, c.bytes);
        EXPECT_TRUE(result->rewritten == *c.rewritten);
    }
}

TEST_F(PathReferenceRewriteTest, DocumentsOutsideTheIndexedKindsGiveNoResult) {
    writeFile(library / "note.md", oldLiteral + "\n");
    writeFile(library / "A" / "picture.png", oldLiteral + "\n");
    PathReferenceIndex references = index();
    indexThenMove(references);
    EXPECT_FALSE(references.rewrite(library / "note.md"));
    EXPECT_FALSE(references.rewrite(library / "A" / "picture.png"));
    // A document that is gone is a read failure, not an empty result.
    EXPECT_THROW(references.rewrite(library / "A" / "gone.md"), JournalError);
}

TEST_F(PathReferenceRewriteTest, ADocumentEditedAfterIndexingIsReadAgainFirst) {
    writeFile(document, oldLiteral + "\n");
    PathReferenceIndex references = index();
    indexThenMove(references);
    const std::string edited =
        "a new first line\n  see " + oldLiteral + ", then " + root + "/Old/y.md\n";
    writeFile(document, edited);

    const std::optional<PathReferenceRewrite> result = references.rewrite(document);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->original, edited);
    EXPECT_EQ(result->rewritten, replacedAll(edited, "/Old/", "/New/"));
    EXPECT_EQ(references.snapshot().files.at(key).hash, storage::ContentHash::sha256(edited));
}

TEST_F(PathReferenceRewriteTest, ADocumentChangingWhileItIsExaminedIsAConflict) {
    writeFile(document, oldLiteral + "\n");
    PathReferenceIndex references = index();
    indexThenMove(references);
    writeFile(document, "edited " + oldLiteral + "\n");
    // The user saves again just before the index reads the document for itself.
    bool saved = false;
    disk->setHook([&](const velto::test::FsCallInfo& call) -> long {
        if (call.call == velto::test::FsCall::openat && call.path.ends_with("doc.md") && !saved) {
            saved = true;
            writeFile(document, "saved again " + oldLiteral + "\n");
        }
        return 0;
    });
    try {
        references.rewrite(document);
        ADD_FAILURE() << "no conflict";
    } catch (const JournalError& error) {
        EXPECT_EQ(error, JournalError::conflict(document));
    }
    EXPECT_TRUE(saved);
}

TEST_F(PathReferenceRewriteTest, AnEntryOffByOneByteIsReadAgainOnceThenRefused) {
    writeFile(document, "see " + oldLiteral + "\n");
    PathReferenceIndex references = index();
    indexThenMove(references);
    const PathReferenceFile good = references.snapshot().files.at(key);
    PathReferenceFile shifted = good;
    ++shifted.references[0].offset;
    references.replaceFile(shifted, key);

    // Read again, the fresh positions are right and the rewrite goes on.
    const std::int64_t read = references.scannedFiles;
    std::optional<PathReferenceRewrite> result = references.rewrite(document);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rewritten, "see " + newLiteral + "\n");
    EXPECT_EQ(references.scannedFiles, read + 1);
    EXPECT_EQ(references.snapshot().files.at(key).references, good.references);

    // Entries kept across a change of the variables are taken over by offset and text, so
    // a wrong length there survives the fresh read: the document is refused.
    PathReferenceFile stretched = good;
    ++stretched.references[0].length;
    references.replaceFile(stretched, key);
    references.reparsing[key] = stretched;
    try {
        references.rewrite(document);
        ADD_FAILURE() << "rewritten although the positions do not match";
    } catch (const PathReferenceIndex::RewriteError& error) {
        EXPECT_EQ(error, PathReferenceIndex::RewriteError::inconsistentReference(document));
        EXPECT_EQ(error.userMessage(), "引用位置与内容不一致：" + document.native());
    }
}

TEST_F(PathReferenceRewriteTest, ALiteralWithoutReplacementStaysAsWritten) {
    fs::create_directories(library / "C");
    const std::string text = "gone " + root + "/C/x.md, moved " + oldLiteral + "\n";
    writeFile(document, text);
    PathReferenceIndex references = index();
    reconcileAt(references, library, "Old", "C");
    fs::rename(library / "Old", library / "New");
    // C left the tree: its target stays, absent, and has nothing to offer.
    targetsAt(references, library, "New");
    ASSERT_FALSE(references.snapshot().targets.at(kKeyC).present);

    const std::optional<PathReferenceRewrite> result = references.rewrite(document);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rewritten, "gone " + root + "/C/x.md, moved " + newLiteral + "\n");
}

TEST_F(PathReferenceRewriteTest, OnlyLiteralsNewlyWrittenInAFormerFormAreNoted) {
    PathReferenceIndex references = index();
    indexThenMove(references);
    const auto read = [&](const std::string& text) {
        writeFile(document, text);
        updateAt(references, library, "New", {document});
    };

    read("see " + oldLiteral + "\n");
    EXPECT_EQ(references.aliasWrites,
              (std::map<std::string, std::set<std::string>>{{key, {kKeyB}}}));

    // Read again with other changes: the literal was there already.
    references.aliasWrites.clear();
    read("see " + oldLiteral + "\nand more\n");
    EXPECT_TRUE(references.aliasWrites.empty());

    // Written in the current form: nothing to do.
    read("see " + oldLiteral + "\nand more " + newLiteral + "\n");
    EXPECT_TRUE(references.aliasWrites.empty());

    // One more of the same old literal is new.
    read("see " + oldLiteral + "\nand more " + newLiteral + " " + oldLiteral + "\n");
    EXPECT_EQ(references.aliasWrites.at(key), std::set<std::string>{kKeyB});
}

TEST_F(PathReferenceRewriteTest, AReparseReadsTheDocumentAfreshAndClearsItsNotes) {
    writeFile(document, "./x.md " + oldLiteral + "\n");
    PathReferenceIndex references = index();
    reconcileAt(references, library, "Old");
    // A document that moved here keeps basing its "./" literals where it came from.
    const std::string former = root + "/Former/doc.md";
    references.bootstrapFiles[key] = former;
    writeFile(document, "./x.md  " + oldLiteral + "\n");
    updateAt(references, library, "Old", {document});
    references.bootstrapFiles.clear();
    ASSERT_EQ(references.snapshot().files.at(key).basePath, former);

    references.aliasWrites[key] = {kKeyB};
    const std::int64_t read = references.scannedFiles;
    references.reparse(document);
    EXPECT_EQ(references.scannedFiles, read + 1);
    EXPECT_EQ(references.snapshot().files.at(key).basePath, former);
    EXPECT_FALSE(references.aliasWrites.contains(key));

    // Changed bytes: based on the document's own place.
    writeFile(document, "./x.md " + oldLiteral + "\n");
    references.reparse(document);
    EXPECT_EQ(references.snapshot().files.at(key).basePath, key);

    // Deleted: the entry goes, without an error.
    references.aliasWrites[key] = {kKeyB};
    fs::remove(document);
    references.reparse(document);
    EXPECT_FALSE(references.snapshot().files.contains(key));
    EXPECT_FALSE(references.aliasWrites.contains(key));
    EXPECT_FALSE(references.lastError());
}

TEST_F(PathReferenceRewriteTest, AFailedReparseKeepsWhatTheIndexKnew) {
    writeFile(document, "see " + oldLiteral + "\n");
    PathReferenceIndex references = index();
    reconcileAt(references, library, "Old");
    const PathReferenceFile before = references.snapshot().files.at(key);
    writeFile(document, "changed " + oldLiteral + "\n");
    disk->setHook([](const velto::test::FsCallInfo& call) -> long {
        if (call.call == velto::test::FsCall::openat && call.path.ends_with("doc.md"))
            return -EACCES;
        return 0;
    });
    EXPECT_THROW(references.reparse(document), JournalError);
    EXPECT_EQ(references.snapshot().files.at(key), before);
    EXPECT_EQ(references.reverse().at(kKeyB), std::set<std::string>{key});
}

TEST_F(PathReferenceRewriteTest, ADocumentNamedInDecomposedFormIsRewritten) {
    const fs::path decomposed = library / "A" / "cafe\xCC\x81.md";
    writeFile(decomposed, "see " + oldLiteral + "\n");
    PathReferenceIndex references = index();
    indexThenMove(references);
    const std::optional<PathReferenceRewrite> result =
        references.rewrite(library / "A" / "caf\xC3\xA9.md");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rewritten, "see " + newLiteral + "\n");
}

}  // namespace
}  // namespace velto::core::pathreferencerewrite
