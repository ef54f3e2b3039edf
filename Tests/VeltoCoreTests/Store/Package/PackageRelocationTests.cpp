#include "VeltoCore/Store/Package/PackageRelocation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/Legacy/RecordFixture.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBubble = "0a1b2c3d-0000-4000-8000-00000000beef";
constexpr const char* kRecordId = "6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

class PackageRelocationTest : public ::testing::Test {
protected:
    storage::FileSystem& files() { return *test::realFileSystem(); }
    PackageRelocation relocation() { return PackageRelocation(files()); }

    fs::path package() const { return dir / "Velto Data.veltodata"; }
    fs::path moved() const { return dir / "new" / "Velto Data.veltodata"; }

    // The files listed, relative to the member folder.
    std::vector<std::string> listed(std::string_view member) {
        std::vector<std::string> out;
        for (const fs::path& file : relocation().controlFiles(package(), member))
            out.push_back(file.lexically_relative(package() / member).native());
        return out;
    }

    std::optional<std::string> plain(std::string_view bytes) {
        return relocation().rewrite(bytes, package(), moved());
    }

    std::optional<std::string> controlFile(std::string_view bytes, const fs::path& file) {
        return relocation().rewrite(bytes, file, package(), moved(), false,
                                    PackageRelocation::sameJournal, nullptr);
    }

    test::TempDir dir;
};

TEST_F(PackageRelocationTest, BubblesListOnlyHistoryFilesAndRunResults) {
    const fs::path bubble = package() / "bubbles" / kBubble;
    for (const char* name :
         {"meta.json", "skill.md", "origin.json", "history/B.json", "history/A.jsonl",
          "history/A.json", "history/A.turnlog", "history/tamper-1/record.json",
          "runs/r1/manifest.json", "runs/r1/result.json", "runs/r1/other.json",
          "runs/r1/snapshot/manifest.json", "runs/r1/x/result.json", "history.json",
          "engine-state/a.json", "grant-1/history/x.json"})
        test::writeFile(bubble / name, "{}");
    test::writeFile(package() / "bubbles" / "loose.json", "{}");

    const std::string b = kBubble;
    EXPECT_EQ(listed("bubbles"),
              (std::vector<std::string>{b + "/history/A.json", b + "/history/A.jsonl",
                                        b + "/history/B.json", b + "/runs/r1/manifest.json",
                                        b + "/runs/r1/result.json"}));
}

TEST_F(PackageRelocationTest, OtherMembersListJsonAtAnyDepthOutsideExcludedFolders) {
    const fs::path libraries = package() / "libraries";
    for (const char* name :
         {"k/library.json", "k/references.json", "k/journal/history/X.json",
          "k/journal/fixups/T.json", "k/journal/blobs/b.json", "k/diagnostics/events.jsonl",
          "k/journal/.lock", "k/notes.txt", "k/grant-a/x.json", "k/a/grant-b/c/d.json",
          "k/runs/r/snapshot/e.json", "k/.json", "k/UPPER.JSON"})
        test::writeFile(libraries / name, "{}");
    // Not a regular file: never listed, never opened.
    ASSERT_EQ(::mkfifo((libraries / "k" / "pipe.json").c_str(), 0600), 0);

    EXPECT_EQ(listed("libraries"),
              (std::vector<std::string>{"k/diagnostics/events.jsonl", "k/journal/fixups/T.json",
                                        "k/journal/history/X.json", "k/library.json",
                                        "k/references.json"}));
}

TEST_F(PackageRelocationTest, ASymbolicLinkStopsTheListing) {
    test::writeFile(package() / "inbox" / "a" / "x.json", "{}");
    fs::create_symlink("/etc", package() / "inbox" / "a" / "link");
    EXPECT_EQ(test::errorOf<JournalError>([&] { listed("inbox"); }),
              JournalError::unsafePath(package() / "inbox" / "a" / "link"));

    // The member folder itself, and what lies above it.
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", package() / "library-moves");
    EXPECT_EQ(test::errorOf<JournalError>([&] { listed("library-moves"); }),
              JournalError::unsafePath(package() / "library-moves"));
}

TEST_F(PackageRelocationTest, AFolderThatCannotBeReadOrTurnsIntoALinkStopsTheListing) {
    test::writeFile(package() / "inbox" / "a" / "x.json", "{}");
    test::FaultInjectingFileSystem failing([](const test::FsCallInfo& call) -> long {
        return call.call == test::FsCall::getdents64 ? -EIO : 0;
    });
    EXPECT_EQ(test::errorOf<JournalError>(
                  [&] { PackageRelocation(failing).controlFiles(package(), "inbox"); }),
              JournalError::io(package() / "inbox", EIO));

    // The folder is swapped for a link after it was examined and before it is opened.
    const fs::path folder = package() / "inbox" / "a";
    test::FaultInjectingFileSystem swapping([&](const test::FsCallInfo& call) -> long {
        if (call.call == test::FsCall::openat && call.path == "a") {
            fs::rename(folder, dir / "aside");
            fs::create_symlink(dir / "aside", folder);
        }
        return 0;
    });
    EXPECT_EQ(test::errorOf<JournalError>(
                  [&] { PackageRelocation(swapping).controlFiles(package(), "inbox"); }),
              JournalError::unsafePath(folder));
}

TEST_F(PackageRelocationTest, OnlyPlacesInsideAMemberMove) {
    const std::string old = package().native();
    const std::string now = moved().native();
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {old + "/bubbles/x/history", now + "/bubbles/x/history"},
        {old + "/inbox", now + "/inbox"},
        {old + "/library-moves/", now + "/library-moves"},
        {base::FileUrl::string(package() / "libraries/k", true),
         base::FileUrl::string(moved() / "libraries/k", true)},
        // A URL text that does not parse names no place.
        {"file://" + old + "/inbox", "file://" + old + "/inbox"},
        // The package's own files and folders other than the members stay.
        {old, old},
        {old + "/format.json", old + "/format.json"},
        {old + "/bubblesX/a", old + "/bubblesX/a"},
        // Only whole texts that are a path or a file URL.
        {"see " + old + "/inbox", "see " + old + "/inbox"},
        {"~/x" + old + "/inbox", "~/x" + old + "/inbox"},
        {"inbox/a", "inbox/a"},
    };
    for (const Case& c : cases) {
        const std::string document = base::JsonWriter::write(base::JsonNode(c.text));
        const std::optional<std::string> result = plain(document);
        if (c.expected == c.text) {
            EXPECT_EQ(result, std::nullopt) << c.text;
        } else {
            ASSERT_TRUE(result) << c.text;
            EXPECT_EQ(base::JsonReader::parse(*result), base::JsonNode(c.expected)) << c.text;
        }
    }
}

TEST_F(PackageRelocationTest, PercentEncodedUrlsComeBackEncodedFromTheirPath) {
    const fs::path from = "/data/My Store";
    const fs::path to = "/data/新 位置";
    const auto result = relocation().rewrite(
        R"(["file:///data/My%20Store/inbox/a%2Fb/%e7%ac%94/","/data/My Store/inbox/"])", from, to);
    EXPECT_EQ(result, R"(["file:///data/%E6%96%B0%20%E4%BD%8D%E7%BD%AE/inbox/a/b/%E7%AC%94/",)"
                      R"("/data/新 位置/inbox"])");
}

TEST_F(PackageRelocationTest, AChangedDocumentIsCompactSortedAndUnescaped) {
    const std::string old = package().native();
    const std::string document = "{\n  \"z\" : 1.50,\n  \"a\" : [\"" + old +
                                 "/inbox/a\", true, null],\n  \"" + old +
                                 "/bubbles/k\" : \"\\/x\"\n}\n";
    EXPECT_EQ(plain(document), "{\"" + moved().native() + "/bubbles/k\":\"/x\",\"a\":[\"" +
                                   moved().native() + "/inbox/a\",true,null],\"z\":1.50}");

    // Nothing to move: the caller keeps the bytes, unsorted keys and all.
    EXPECT_EQ(plain("{\"z\":\"\\/elsewhere\",\"a\":1}"), std::nullopt);
    // A top-level string is a document too.
    EXPECT_EQ(plain("\"" + old + "/inbox\""), "\"" + moved().native() + "/inbox\"");
    EXPECT_THROW(plain("{\"a\":"), base::JsonError);
}

TEST_F(PackageRelocationTest, KeysThatBecomeOneAreAnInvalidRecord) {
    const std::string old = package().native();
    const std::string now = moved().native();
    const std::string document = "{\"" + old + "/inbox/a\":1,\"" + now + "/inbox/a\":1}";
    const auto error = test::errorOf<JournalError>([&] { plain(document); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
}

TEST_F(PackageRelocationTest, PrivateSpellingsAreOnePlaceWithTheirAliasTable) {
    const PackageRelocation folding(files(), storage::PathAliasTable::macOS());
    EXPECT_EQ(folding.rewrite(R"(["/private/var/p/inbox/a","/tmp/q/inbox"])", "/var/p", "/new"),
              R"(["/new/inbox/a","/tmp/q/inbox"])");
    EXPECT_EQ(folding.rewrite(R"("/var/p/inbox/a")", "/private/var/p", "/new"),
              R"("/new/inbox/a")");
}

TEST_F(PackageRelocationTest, EachKindOfControlFileGoesToItsRewrite) {
    const std::string old = package().native();
    const std::string now = moved().native();
    const fs::path bubble = package() / "bubbles" / kBubble;

    // A conversation log keeps its lines, a torn last line included.
    const std::string log = "{\"time\":\"2026-01-02T03:04:05Z\",\"path\":\"" + old +
                            "/bubbles/x\"}\n\n{\"time\":\"2026-01-02T03:0";
    EXPECT_EQ(controlFile(log, bubble / "history" / "A.jsonl"),
              "{\"path\":\"" + now + "/bubbles/x\",\"time\":\"2026-01-02T03:04:05Z\"}\n\n" +
                  "{\"time\":\"2026-01-02T03:0");

    // A conversation record: only its places.
    const std::string record = "{\"workingDirectory\":\"" +
                               base::FileUrl::string(package() / "inbox/c", true) +
                               "\",\"title\":\"" + old + "/inbox\"}";
    EXPECT_EQ(controlFile(record, bubble / "history" / "A.json"),
              "{\"title\":\"" + old + "/inbox\",\"workingDirectory\":\"" +
                  base::FileUrl::string(moved() / "inbox/c", true) + "\"}");

    // A fix-up ticket is always re-encoded, pretty with "\/".
    const std::string ticket = "{\"recordID\":\"" + std::string(kRecordId) +
                               "\",\"createdAt\":\"2026-01-02T03:04:05Z\",\"status\":\"done\","
                               "\"pairs\":[],\"candidates\":null}";
    EXPECT_EQ(controlFile(ticket, package() / "libraries/k/journal/fixups/T.json"),
              "{\n  \"createdAt\" : \"2026-01-02T03:04:05Z\",\n  \"pairs\" : [],\n"
              "  \"recordID\" : \"" +
                  std::string(kRecordId) + "\",\n  \"status\" : \"done\"\n}\n");
    // "references.json" is a reference file even in a "fixups" folder.
    EXPECT_THROW(controlFile(ticket, package() / "libraries/k/journal/fixups/references.json"),
                 DecodingError);

    // Any other JSON file in package mode: the plain rewrite, or nothing.
    EXPECT_EQ(controlFile("{\"a\":\"" + old + "/inbox\"}", package() / "libraries/k/library.json"),
              "{\"a\":\"" + now + "/inbox\"}");
    EXPECT_EQ(controlFile("{\"a\":\"/elsewhere\"}", package() / "libraries/k/library.json"),
              std::nullopt);
    // A journal file whose name is no record id is plain JSON too.
    EXPECT_EQ(controlFile("{\"a\":\"" + old + "/inbox\"}",
                          package() / "libraries/k/journal/active/state.json"),
              "{\"a\":\"" + now + "/inbox\"}");
}

TEST_F(PackageRelocationTest, FoldersAboveThePackageDoNotChooseTheRewrite) {
    // A support folder kept below a folder named "journal": a conversation record named by
    // its conversation's id is still a conversation record, not a change record.
    const fs::path from = dir / "journal" / "Velto Data.veltodata";
    const fs::path to = dir / "other" / "Velto Data.veltodata";
    const fs::path file =
        from / "bubbles" / kBubble / "history" / (std::string(kRecordId) + ".json");
    const std::string record =
        "{\"workingDirectory\":\"" + base::FileUrl::string(from / "inbox/c", true) + "\"}";
    EXPECT_EQ(relocation().rewrite(record, file, from, to, false, nullptr, nullptr),
              "{\"workingDirectory\":\"" + base::FileUrl::string(to / "inbox/c", true) + "\"}");

    // A log beside the tickets is no ticket.
    const std::string log = "{\"a\":\"" + (from / "inbox").native() + "\"}\n{";
    EXPECT_EQ(relocation().rewrite(log, from / "libraries/k/journal/fixups/notes.jsonl", from, to,
                                   false, nullptr, nullptr),
              "{\"a\":\"" + (to / "inbox").native() + "\"}\n{");
}

TEST_F(PackageRelocationTest, ATornLastLineOfALogDoesNotStopTheRelocation) {
    const std::string old = package().native();
    const std::string now = moved().native();
    const fs::path log = package() / "libraries/k/diagnostics/events.jsonl";
    const std::string text = "{\"b\":1,\"a\":\"" + old + "/inbox/x\"}\n{\"c\":\"" + old +
                             "/bubbles\"}\n{\"torn\":\"" + old + "/inb";
    test::writeFile(log, text);
    EXPECT_EQ(relocation().rewriteFile(log, package(), moved()),
              "{\"a\":\"" + now + "/inbox/x\",\"b\":1}\n{\"c\":\"" + now +
                  "/bubbles\"}\n{\"torn\":\"" + old + "/inb");

    // A log that names nothing moved is left alone, a torn line notwithstanding.
    test::writeFile(log, "{\"a\":1}\n{\"a\":");
    EXPECT_EQ(relocation().rewriteFile(log, package(), moved()), std::nullopt);
}

TEST_F(PackageRelocationTest, WholeSupportModeMovesEverythingBelowTheFolder) {
    const fs::path from = dir / "old-support";
    const fs::path to = dir / "new-support";
    const std::string document = "{\"a\":\"" + from.native() + "/settings.json\"}";
    const auto result =
        relocation().rewrite(document, from / "Velto Data.veltodata/inbox/x.json", from, to, true,
                             PackageRelocation::sameJournal, nullptr);
    std::string escaped;
    for (char c : to.native() + "/settings.json") {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    EXPECT_EQ(result, "{\n  \"a\" : \"" + escaped + "\"\n}\n");
}

// A journal of a library inside the package, with one record whose steps write below the
// package's members.
class PackageRelocationRecordTest : public PackageRelocationTest {
protected:
    fs::path journal() {
        const storage::LibraryRoot root = storage::LibraryRoot::resolve(files(), library());
        return package() / "libraries" / root.storageKey() / "journal";
    }
    fs::path library() const { return dir / "lib"; }

    ChangeRecord record(const fs::path& packageFolder) {
        ChangeRecord record = fixture::bareRecord();
        record.library.fileRoot = library().native() + "/";
        record.steps.push_back(
            fixture::step(0, fixture::operation(JournalOperation::Kind::mkdir,
                                                (packageFolder / "inbox" / "c").native() + "/")));
        return record;
    }

    fs::path recordFile() { return journal() / "history" / (std::string(kRecordId) + ".json"); }
};

TEST_F(PackageRelocationRecordTest, AChangeRecordNamesTheMovedPlaces) {
    fs::create_directories(library());
    const ChangeRecord stored = record(package());
    test::writeFile(recordFile(), LegacyRecordCodec::encode(stored));

    const std::optional<std::string> result =
        relocation().rewriteFile(recordFile(), package(), moved());
    ASSERT_TRUE(result);
    const ChangeRecord rewritten =
        LegacyRecordCodec::decode(*result, recordFile(), [] { return std::nullopt; });
    EXPECT_EQ(rewritten.steps.at(0).args.path, (moved() / "inbox" / "c").native() + "/");
    EXPECT_EQ(rewritten.library, stored.library);
    // In the journal's own form.
    EXPECT_EQ(*result, LegacyRecordCodec::encode(rewritten));

    // Once rewritten, a record is what a second rewrite gives: nothing more to write.
    test::writeFile(recordFile(), *result);
    EXPECT_EQ(relocation().rewriteFile(recordFile(), package(), moved()), std::nullopt);
}

TEST_F(PackageRelocationRecordTest, ALibraryMoveRecordKeepsItsHistoryInPackageMode) {
    ChangeRecord stored = record(package());
    stored.libraryMove = LibraryMove{.id = stored.id,
                                     .from = library(),
                                     .to = dir / "lib2",
                                     .oldStorage = journal().parent_path(),
                                     .newStorage = dir / "storage2",
                                     .settings = dir / "settings.json",
                                     .state = std::nullopt,
                                     .locator = package() / "library-moves" / "M.json"};
    const std::string bytes = LegacyRecordCodec::encode(stored);
    int reads = 0;
    const auto result = relocation().rewrite(bytes, recordFile(), package(), moved(), false,
                                             PackageRelocation::sameJournal, [&] {
                                                 ++reads;
                                                 return stored;
                                             });
    EXPECT_EQ(reads, 1);
    // Its paths still move with the package; only its relocation-dependent parts stay.
    ASSERT_TRUE(result);
    const ChangeRecord rewritten =
        LegacyRecordCodec::decode(*result, recordFile(), [] { return std::nullopt; });
    EXPECT_EQ(rewritten.steps.at(0).args.path, (moved() / "inbox" / "c").native() + "/");
    // Its relocations are not derived: it comes back as it was stored, but for its paths.
    EXPECT_EQ(result->find("\"relocations\""), std::string::npos);
}

TEST_F(PackageRelocationRecordTest, WholeSupportRecordsTakeTheirLayoutFromThePackage) {
    const fs::path support = dir.path();
    const fs::path to = dir.path().parent_path() / "moved-support";
    const ChangeRecord stored = record(package());
    std::vector<fs::path> asked;
    const auto result = relocation().rewrite(
        LegacyRecordCodec::encode(stored), recordFile(), support, to, true,
        [&](const fs::path& folder) {
            asked.push_back(folder);
            return folder;
        },
        [&] { return stored; });
    EXPECT_EQ(asked, std::vector<fs::path>{journal()});
    ASSERT_TRUE(result);
    const ChangeRecord rewritten =
        LegacyRecordCodec::decode(*result, recordFile(), [] { return std::nullopt; });
    EXPECT_EQ(*result, LegacyRecordCodec::encode(rewritten));
    const base::JsonNode decoded = base::JsonReader::parse(*result);
    EXPECT_EQ(decoded.asObject()
                  .find("steps")
                  ->asArray()
                  .at(0)
                  .asObject()
                  .find("args")
                  ->asObject()
                  .find("path")
                  ->asString(),
              base::FileUrl::string(to / "Velto Data.veltodata" / "inbox" / "c", true));
}

TEST_F(PackageRelocationRecordTest, WholeSupportLayoutIsThePackageOnlyForRecordsInsideIt) {
    const fs::path support = dir.path();
    const fs::path to = dir.path().parent_path() / "moved-support";
    // A rename whose steps wrote into the Bubble's history folder in the package.
    ChangeRecord stored = fixture::bareRecord();
    stored.library.fileRoot = library().native() + "/";
    stored.fixups.push_back({fixture::kBubble, library() / "a", library() / "b"});
    stored.steps.push_back(fixture::step(
        0, fixture::operation(JournalOperation::Kind::mkdir,
                              (package() / "bubbles" / kBubble / "history" / "x").native())));
    auto relocations = [&](const fs::path& file) {
        const auto result = relocation().rewrite(LegacyRecordCodec::encode(stored), file, support,
                                                 to, true, nullptr, [&] { return stored; });
        EXPECT_TRUE(result);
        return LegacyRecordCodec::decode(*result, file, [] { return std::nullopt; })
            .relocations.value_or(std::vector<JournalRelocation>{})
            .size();
    };
    EXPECT_EQ(relocations(recordFile()), 1u);
    // A record outside the package looks for the history folders directly in the support
    // folder, where these steps did not write.
    EXPECT_EQ(relocations(support / ".store-migration/libraries/k/journal/history" /
                          (std::string(kRecordId) + ".json")),
              0u);
}

TEST_F(PackageRelocationTest, AFifoNamedLikeAControlFileIsRefusedWithoutBlocking) {
    const fs::path pipe = package() / "inbox" / "p.json";
    fs::create_directories(pipe.parent_path());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(
        test::errorOf<JournalError>([&] { relocation().rewriteFile(pipe, package(), moved()); }),
        JournalError::io(pipe, EINVAL));
    const fs::path link = package() / "inbox" / "l.json";
    fs::create_symlink(pipe, link);
    EXPECT_EQ(
        test::errorOf<JournalError>([&] { relocation().rewriteFile(link, package(), moved()); }),
        JournalError::unsafePath(link));
}

}  // namespace
}  // namespace velto::core
