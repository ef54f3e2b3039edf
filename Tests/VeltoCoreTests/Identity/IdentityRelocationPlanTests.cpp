#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Identity/IdentityRelocation.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Library/LibraryPathMapping.hpp"
#include "VeltoCore/Store/Package/PackageRelocation.hpp"
#include "VeltoCoreTests/Journal/Legacy/RecordFixture.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Edit = IdentityRelocation::Edit;
using test::errorOf;

constexpr const char* kBubble = "0a1b2c3d-0000-4000-8000-00000000beef";
constexpr const char* kFirstRecord = "6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kSecondRecord = "11111111-2222-4333-8444-555555555555";

std::string planHash(std::string_view bytes) {
    return storage::ContentHash::sha256(bytes);
}

std::vector<std::string> relatives(const std::vector<IdentityRelocation::Edit>& edits) {
    std::vector<std::string> out;
    for (const IdentityRelocation::Edit& edit : edits)
        out.push_back(edit.relative);
    return out;
}

// A text as the pretty JSON form writes it inside a string: "/" as "\/".
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

class IdentityRelocationPlanTest : public ::testing::Test {
protected:
    storage::FileSystem& files() { return *test::realFileSystem(); }

    fs::path from() const { return base_ / "Velto Test"; }
    fs::path to() const { return base_ / "Velto"; }
    // The old folder's path as text, as stored paths spell it.
    std::string old() const { return from().native(); }

    void setBase(const fs::path& base) { base_ = base; }

    fs::path write(const std::string& relative, const std::string& bytes,
                   mode_t permissions = 0644) {
        const fs::path file = from() / relative;
        fs::create_directories(file.parent_path());
        test::writeFile(file, bytes);
        EXPECT_EQ(::chmod(file.c_str(), permissions), 0);
        return file;
    }

    std::vector<Edit> plan() {
        fs::create_directories(from());
        return IdentityRelocation::plan(
            from(), to(), storage::StorageEnvironment::system(test::realFileSystem()));
    }

    // A compact document naming a place below the old folder.
    std::string mentioning(const std::string& below) const {
        return "{\"a\":\"" + old() + "/" + below + "\"}";
    }

    std::optional<std::string> rewrite(std::string_view bytes, const fs::path& file) {
        return IdentityRelocation::rewrite(bytes, file, from(), to(), files());
    }

    test::TempDir dir;
    fs::path base_ = dir.path();
};

TEST_F(IdentityRelocationPlanTest, NothingNamingTheOldFolderPlansNothing) {
    EXPECT_TRUE(plan().empty());

    write("settings.json", "{\"library\":\"/elsewhere\"}");
    write("state.json", "{ \"b\" : 1 }\n");
    write("engine-cache/x/log.jsonl", "{\"b\":1}\n\n");
    write("agents/start.sh", "echo " + old() + "-other\n");
    write("Velto Data.veltodata/inbox/c.json", "{\"p\":\"/elsewhere\"}");
    EXPECT_TRUE(plan().empty());
}

TEST_F(IdentityRelocationPlanTest, ScriptsMoveTheOldPathWhereASeparatorOrQuoteFollows) {
    const std::string text = "cd " + old() + "/work\nA=\"" + old() + "\"\nB='" + old() +
                             "'\nC=" + old() + " next\nD=" + old() + "x\nE=" + old();
    const std::string moved = "cd " + to().native() + "/work\nA=\"" + to().native() + "\"\nB='" +
                              to().native() + "'\nC=" + old() + " next\nD=" + old() +
                              "x\nE=" + old();
    write("agents/start.sh", text, 0755);
    // Every regular file of the programs folder is a script, whatever its name.
    write("agents/bin/tool", text, 0700);
    // Neither a script nor a control file.
    write("agents/notes.txt", text);
    fs::create_symlink(from() / "agents/bin/tool", from() / "agents/bin/linked");
    write("agents/bin/broken.sh", "\xff\xfe" + old() + "/");

    const std::vector<Edit> edits = plan();
    ASSERT_EQ(relatives(edits), (std::vector<std::string>{"agents/bin/tool", "agents/start.sh"}));
    for (const Edit& edit : edits) {
        EXPECT_EQ(edit.data, moved) << edit.relative;
        EXPECT_EQ(edit.before, planHash(text));
        EXPECT_EQ(edit.remove, std::nullopt);
    }
    EXPECT_EQ(edits[0].permissions, 0700);
    EXPECT_EQ(edits[1].permissions, 0755);
}

TEST_F(IdentityRelocationPlanTest, JsonLinesChangeOnlyTheirChangedLines) {
    const std::string first = "{\"z\":1,\"a\":\"" + old() + "/a\"}";
    const std::string kept = "{\"z\":1, \"a\":\"/other\"}";
    const std::string last = "{\"path\":\"" + old() + "/b\"}";
    // A line a crash cut short while it was appended: stopping the plan for it would stop
    // every later start-up.
    const std::string torn = "{\"path\":\"" + old() + "/c";
    const std::string bytes = first + "\n\n" + kept + "\n" + torn + "\n" + last + "\n";
    write("engine-cache/sessions/log.jsonl", bytes);
    write(".store-migration/tail.jsonl", kept + "\n" + last + "\n" + torn);

    const std::vector<Edit> edits = plan();
    ASSERT_EQ(relatives(edits), (std::vector<std::string>{".store-migration/tail.jsonl",
                                                          "engine-cache/sessions/log.jsonl"}));
    const std::string movedFirst = "{\"a\":\"" + to().native() + "/a\",\"z\":1}";
    const std::string movedLast = "{\"path\":\"" + to().native() + "/b\"}";
    EXPECT_EQ(edits[1].data, movedFirst + "\n\n" + kept + "\n" + torn + "\n" + movedLast + "\n");
    EXPECT_EQ(edits[0].data, kept + "\n" + movedLast + "\n" + torn);
}

TEST_F(IdentityRelocationPlanTest, AHistoryLogGoesToThePackageRelocation) {
    // A key that is a path: a history log maps only its entries' values, any other log
    // every string.
    const std::string bytes = "{\"" + old() + "/k\":\"x\",\"path\":\"" + old() + "/p\"}\n";
    const fs::path history = write(
        std::string("Velto Data.veltodata/bubbles/") + kBubble + "/history/events.jsonl", bytes);
    // Equal contents that are left two ways: no record expects them, so they stop nothing.
    const fs::path log = write("engine-cache/events.jsonl", bytes);

    const std::optional<std::string> asHistory = PackageRelocation(files()).rewrite(
        bytes, history, from(), to(), true, PackageRelocation::sameJournal, nullptr);
    const std::string asLines = LibraryPathMapping{{{from(), to()}}}.jsonLines(bytes);
    ASSERT_TRUE(asHistory);
    ASSERT_NE(*asHistory, asLines);
    EXPECT_EQ(rewrite(bytes, history), asHistory);
    EXPECT_EQ(rewrite(bytes, log), asLines);

    const std::vector<Edit> edits = plan();
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[0].data, *asHistory);
    EXPECT_EQ(edits[1].data, asLines);
}

TEST_F(IdentityRelocationPlanTest, ExcludedFoldersGrantFoldersAndIntegrityAreNeverRead) {
    const std::string bubble = std::string("bubbles/") + kBubble;
    const std::vector<std::string> unread = {
        "engine-cache/node_modules/p.json",
        "engine-cache/_cacache/x.json",
        "engine-cache/sub/_logs/l.jsonl",
        "engine-cache/grant-1/g.json",
        "engine-cache/sub/grant-2.json",
        ".store-migration/blobs/b.json",
        ".store-migration/x/snapshot/s.json",
        bubble + "/engine-state/node_modules/n.json",
        bubble + "/engine-state/cache/c.json",
        bubble + "/engine-state/snapshot/s.json",
        "integrity/objects/o.json",
        "Velto Data.veltodata/integrity/entries/e.json",
        "Velto Data.veltodata/libraries/k/grant-x/g.json",
    };
    for (const std::string& relative : unread)
        write(relative, mentioning("x"));
    const std::vector<std::string> read = {
        ".store-migration/x/m.json",
        "Velto Data.veltodata/libraries/k/l.json",
        bubble + "/engine-state/opencode/session.json",
        bubble + "/origin.json",
        "engine-cache/sub/keep.json",
    };
    for (const std::string& relative : read)
        write(relative, "{\"cwd\":\"" + old() + "/x\"}");

    std::vector<fs::path> seen;
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>(
        [&](const fs::path& url) { seen.push_back(url); });
    const std::vector<Edit> edits =
        JournalTestHooks::reading().withValue(hook, [&] { return plan(); });

    EXPECT_EQ(relatives(edits), read);
    for (const std::string& relative : unread) {
        const std::string place = (from() / relative).native();
        for (const fs::path& url : seen)
            EXPECT_FALSE(url.native().starts_with(place)) << url;
    }
    for (const std::string folder : {"integrity", "Velto Data.veltodata/integrity"}) {
        const std::string place = (from() / folder).native() + "/";
        for (const fs::path& url : seen)
            EXPECT_FALSE(url.native().starts_with(place)) << url;
    }
    // What is read is shown to the hook first.
    for (const std::string& relative : read)
        EXPECT_NE(std::ranges::find(seen, from() / relative), seen.end()) << relative;
}

TEST_F(IdentityRelocationPlanTest, EntriesThatCannotBeToldApartOrFollowedStopThePlan) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder)> make;
        JournalError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"a name that is not UTF-8",
         [this](const fs::path& folder) { test::writeFile(folder / "\xff.json", mentioning("u")); },
         JournalError::Kind::unsafePath},
        {"a composed and a decomposed spelling of one name",
         [this](const fs::path& folder) {
             test::writeFile(folder / "\xc3\xa9.json", mentioning("c"));
             test::writeFile(folder / "e\xcc\x81.json", mentioning("d"));
         },
         JournalError::Kind::conflict},
        {"a symbolic link",
         [this](const fs::path& folder) {
             fs::create_symlink(from() / "settings.json", folder / "l.json");
         },
         JournalError::Kind::unsafePath},
        {"a linked folder",
         [this](const fs::path& folder) { fs::create_directory_symlink(from(), folder / "d"); },
         JournalError::Kind::unsafePath},
    };
    // In a tree of the support folder and in a package member alike.
    for (const char* where : {"engine-cache/sub", "Velto Data.veltodata/inbox/sub"}) {
        for (const Case& c : cases) {
            fs::remove_all(from());
            write("settings.json", mentioning("s"));
            const fs::path folder = from() / where;
            fs::create_directories(folder);
            c.make(folder);
            const auto error = errorOf<JournalError>([&] { plan(); });
            ASSERT_TRUE(error) << c.what << " in " << where;
            EXPECT_EQ(error->kind(), c.kind) << c.what << " in " << where;
        }
    }
}

TEST_F(IdentityRelocationPlanTest, NamesAboveTheSupportFolderAreNotJudged) {
    setBase(dir / "\xff" / "e\xcc\x81");
    write("Velto Data.veltodata/inbox/a.json", "{}");
    write("engine-cache/a.json", "{}");
    EXPECT_TRUE(plan().empty());
}

TEST_F(IdentityRelocationPlanTest, AFifoNamedLikeAControlFileIsPassedOverWithoutBlocking) {
    fs::create_directories(from() / "engine-cache");
    ASSERT_EQ(::mkfifo((from() / "engine-cache/p.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((from() / "settings.json").c_str(), 0600), 0);
    fs::create_directories(from() / "agents/bin");
    ASSERT_EQ(::mkfifo((from() / "agents/bin/tool").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((from() / "agents/a.sh").c_str(), 0700), 0);
    write("engine-cache/q.json", mentioning("q"));
    EXPECT_EQ(relatives(plan()), std::vector<std::string>{"engine-cache/q.json"});
}

TEST_F(IdentityRelocationPlanTest, FoldersAboveTheSupportFolderDoNotChooseTheRewrite) {
    setBase(dir / "journal" / "bin" / "engine-state");
    const std::string compact = mentioning("x");
    write("settings.json", compact);
    const std::string note = "{\"note\":\"" + old() + "/n\"}";
    write("engine-cache/state.json", note);
    // Named like a change record, but no journal lies below the support folder.
    write(std::string(".store-migration/k/active/") + kFirstRecord + ".json", compact);

    const LibraryPathMapping mapping{{{from(), to()}}};
    const std::vector<Edit> edits = plan();
    ASSERT_EQ(relatives(edits),
              (std::vector<std::string>{
                  std::string(".store-migration/k/active/") + kFirstRecord + ".json",
                  "engine-cache/state.json", "settings.json"}));
    EXPECT_EQ(edits[0].data, mapping.json(compact));
    EXPECT_EQ(edits[1].data, mapping.json(note));
    EXPECT_EQ(edits[2].data, mapping.json(compact));
}

TEST_F(IdentityRelocationPlanTest, AgentStateFilesMoveOnlyTheirPathKeys) {
    const std::string state = std::string("bubbles/") + kBubble + "/engine-state/s.json";
    write(state, "{\"cwd\":\"" + old() + "/w\",\"note\":\"" + old() + "/n\"}");
    // Not text: the package relocation's rewrite, which refuses what is no JSON.
    write(std::string("bubbles/") + kBubble + "/engine-state/raw.json", "\xff");
    EXPECT_TRUE(errorOf<base::JsonError>([&] { plan(); }));
    fs::remove(from() / "bubbles" / kBubble / "engine-state/raw.json");

    const std::vector<Edit> edits = plan();
    ASSERT_EQ(relatives(edits), std::vector<std::string>{state});
    EXPECT_EQ(edits[0].data, "{\n  \"cwd\" : \"" + escaped(to().native() + "/w") +
                                 "\",\n  \"note\" : \"" + escaped(old() + "/n") + "\"\n}\n");
}

TEST_F(IdentityRelocationPlanTest, ThePlanIsInPlainTextOrderOfItsPaths) {
    for (const std::string relative :
         {"state.json", "settings.json", "engine-cache/a/b.json", "engine-cache/a-b.json",
          "Velto Data.veltodata/inbox/a.json", ".store-migration/z.json", "agents/x.json"})
        write(relative, mentioning("x"));
    // Component by component "a" would come before "a-b"; as text "-" comes before "/".
    EXPECT_EQ(relatives(plan()), (std::vector<std::string>{
                                     ".store-migration/z.json", "Velto Data.veltodata/inbox/a.json",
                                     "agents/x.json", "engine-cache/a-b.json",
                                     "engine-cache/a/b.json", "settings.json", "state.json"}));
}

TEST_F(IdentityRelocationPlanTest, APlanAppliedInTheOldFolderLeavesTheNewContents) {
    // A decomposed name, as another system may have written it.
    const std::string name = "engine-cache/cafe\xcc\x81.json";
    const fs::path decomposed = write(name, mentioning("d"));
    const fs::path script = write("agents/start.sh", "cd " + old() + "/w\n", 0750);
    const std::vector<Edit> edits = plan();
    ASSERT_EQ(edits.size(), 2u);
    const auto environment = storage::StorageEnvironment::system(test::realFileSystem());
    for (const Edit& edit : edits)
        edit.apply(from(), environment);
    const LibraryPathMapping mapping{{{from(), to()}}};
    EXPECT_EQ(test::readFile(decomposed), mapping.json(mentioning("d")));
    EXPECT_EQ(test::readFile(script), "cd " + to().native() + "/w\n");
    struct stat status {};
    ASSERT_EQ(::stat(script.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0750u);
    // Nothing left to do: a second plan of the same folder is empty.
    EXPECT_TRUE(plan().empty());
}

TEST(IdentityRelocationOrderTest, TwoEditsOfOneFileAreAnInvalidRecord) {
    Edit a;
    a.relative = "b/c.json";
    a.data = "1";
    Edit b = a;
    b.data = "2";
    Edit c;
    c.relative = "b-c.json";
    EXPECT_EQ(relatives(IdentityRelocation::ordered({a, c})),
              (std::vector<std::string>{"b-c.json", "b/c.json"}));
    const auto error = errorOf<JournalError>([&] { IdentityRelocation::ordered({a, c, b}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
}

// Change records of a journal in the package, and a settings file they expect.
class IdentityRelocationRecordTest : public IdentityRelocationPlanTest {
protected:
    fs::path journal() const { return from() / "Velto Data.veltodata/libraries/k/journal"; }

    static std::string recordName(const char* id) { return std::string(id) + ".json"; }

    ChangeRecord record(const char* id) const {
        ChangeRecord record = fixture::bareRecord();
        record.id = fixture::uuid(id);
        return record;
    }

    ChangeRecord decoded(const Edit& edit) const {
        return LegacyRecordCodec::decode(edit.data, from() / edit.relative,
                                         [] { return std::nullopt; });
    }
};

TEST_F(IdentityRelocationRecordTest, RecordsExpectEditedFilesByTheirNewContent) {
    const std::string settings = mentioning("s");
    const fs::path settingsFile = write("settings.json", settings);
    const std::string newSettings = LibraryPathMapping{{{from(), to()}}}.json(settings);

    // Named for its paths and expecting the settings file by its hash.
    ChangeRecord named = record(kFirstRecord);
    named.steps.push_back(fixture::step(
        0, fixture::operation(JournalOperation::Kind::mkdir,
                              (from() / "Velto Data.veltodata/inbox/c").native() + "/")));
    named.preconditions.push_back(
        {std::nullopt, settingsFile.native(), std::nullopt, planHash(settings)});
    const std::string namedBytes = LegacyRecordCodec::encode(named);
    write("Velto Data.veltodata/libraries/k/journal/active/" + recordName(kFirstRecord),
          namedBytes);

    // Naming nothing of the old folder, expecting the settings file by its generation.
    ChangeRecord generation = record(kSecondRecord);
    JournalIdentity identity;
    identity.generation = storage::FileIdentity::read(files(), settingsFile);
    generation.preconditions.push_back({std::nullopt, "/lib/s", identity, std::nullopt});
    const std::string generationBytes = LegacyRecordCodec::encode(generation);
    write("Velto Data.veltodata/libraries/k/journal/history/" + recordName(kSecondRecord),
          generationBytes);

    const std::vector<Edit> edits = plan();
    ASSERT_EQ(relatives(edits),
              (std::vector<std::string>{
                  "Velto Data.veltodata/libraries/k/journal/active/" + recordName(kFirstRecord),
                  "Velto Data.veltodata/libraries/k/journal/history/" + recordName(kSecondRecord),
                  "settings.json"}));
    EXPECT_EQ(edits[2].data, newSettings);

    // One edit carrying both changes, expecting the record as it lies on disk.
    EXPECT_EQ(edits[0].before, planHash(namedBytes));
    const ChangeRecord namedNow = decoded(edits[0]);
    EXPECT_EQ(namedNow.steps.at(0).args.path,
              (to() / "Velto Data.veltodata/inbox/c").native() + "/");
    EXPECT_EQ(namedNow.preconditions.at(0).sha256, planHash(newSettings));
    EXPECT_EQ(namedNow.preconditions.at(0).filePath, (to() / "settings.json").native());
    // In the form the journal writes its records.
    EXPECT_EQ(edits[0].data, LegacyRecordCodec::encode(namedNow));

    EXPECT_EQ(edits[1].before, planHash(generationBytes));
    const ChangeRecord generationNow = decoded(edits[1]);
    ASSERT_TRUE(generationNow.preconditions.at(0).identity);
    EXPECT_EQ(generationNow.preconditions.at(0).identity->generation, std::nullopt);
    EXPECT_EQ(generationNow.preconditions.at(0).identity->sha256, planHash(newSettings));
    EXPECT_EQ(edits[1].data, LegacyRecordCodec::encode(generationNow));
}

// A member of the old support folder run through the identity move and then the package
// migration, with nothing moved yet.
class IdentityRelocationPreflightTest : public IdentityRelocationRecordTest {
protected:
    fs::path via() const { return to(); }
    fs::path package() const { return to() / "Velto Data.veltodata"; }
    fs::path library() const { return base_ / "lib"; }

    void preflight(std::string_view member) {
        IdentityRelocation::preflightMember(member, from(), via(), package(), files());
    }

    fs::path memberJournal() {
        fs::create_directories(library());
        const storage::LibraryRoot root = storage::LibraryRoot::resolve(files(), library());
        return from() / "libraries" / root.storageKey() / "journal";
    }
};

TEST_F(IdentityRelocationPreflightTest, StoredContentsAreReadWhereTheyStillLie) {
    // A record whose written file is kept in a blob of its journal, below the old folder.
    const std::string body = "{\"title\":\"x\"}";
    const fs::path journalFolder = memberJournal();
    test::writeFile(journalFolder / "blobs" / planHash(body), body);
    ChangeRecord stored = record(kFirstRecord);
    stored.library.fileRoot = library().native() + "/";
    JournalOperation write =
        fixture::operation(JournalOperation::Kind::write, (library() / "n.json").native());
    write.content = JournalContent{planHash(body), std::nullopt, planHash(body)};
    stored.steps.push_back(fixture::step(0, write));
    test::writeFile(journalFolder / "history" / recordName(kFirstRecord),
                    LegacyRecordCodec::encode(stored));

    EXPECT_NO_THROW(preflight("libraries"));

    // Without its blob the record cannot be rewritten: the blob was looked for there.
    fs::remove(journalFolder / "blobs" / planHash(body));
    const auto error = errorOf<JournalError>([&] { preflight("libraries"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::io);
    EXPECT_EQ(error->url(), journalFolder / "blobs" / planHash(body));
}

TEST_F(IdentityRelocationPreflightTest, ARecordRewrittenByTheFirstMoveIsReadAsRewritten) {
    const fs::path journalFolder = memberJournal();
    ChangeRecord stored = record(kFirstRecord);
    stored.library.fileRoot = library().native() + "/";
    stored.steps.push_back(
        fixture::step(0, fixture::operation(JournalOperation::Kind::mkdir,
                                            (from() / "inbox" / "c").native() + "/")));
    test::writeFile(journalFolder / "active" / recordName(kFirstRecord),
                    LegacyRecordCodec::encode(stored));
    EXPECT_NO_THROW(preflight("libraries"));

    // A record the first move cannot read stops the dry run as it would stop the move.
    test::writeFile(journalFolder / "active" / recordName(kFirstRecord), "{");
    EXPECT_ANY_THROW(preflight("libraries"));
}

TEST_F(IdentityRelocationPreflightTest, TheIntegrityMemberIsNeverReadAndOthersFailAsTheMoveWould) {
    fs::create_directories(from() / "integrity");
    test::writeFile(from() / "integrity" / "x.json", "{");
    std::vector<fs::path> seen;
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>(
        [&](const fs::path& url) { seen.push_back(url); });
    JournalTestHooks::reading().withValue(hook, [&] { EXPECT_NO_THROW(preflight("integrity")); });
    EXPECT_TRUE(seen.empty());

    fs::create_directories(from() / "inbox");
    test::writeFile(from() / "inbox" / "x.json", "{");
    EXPECT_TRUE(errorOf<base::JsonError>([&] { preflight("inbox"); }));
    fs::remove(from() / "inbox" / "x.json");
    test::writeFile(from() / "inbox" / "\xff.json", "{}");
    EXPECT_EQ(errorOf<JournalError>([&] { preflight("inbox"); }),
              JournalError::unsafePath(from() / "inbox" / "\xff.json"));
}

}  // namespace
}  // namespace velto::core
