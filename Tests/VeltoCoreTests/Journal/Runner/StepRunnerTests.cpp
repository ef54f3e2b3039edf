#include "VeltoCore/Journal/Runner/StepRunner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::steprunner {
namespace {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;
using State = StepRunner::State;

const base::Uuid kRecord = *base::Uuid::parse("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
const base::Uuid kBubble = *base::Uuid::parse("6F1D2E3C-4B5A-4968-8776-A5B4C3D2E1F0");
const base::Uuid kOther = *base::Uuid::parse("6F1D2E3C-4B5A-4968-8776-A5B4C3D2E1F1");

template <class Body>
std::optional<JournalError> journalError(Body&& body) {
    return test::errorOf<JournalError>(std::forward<Body>(body));
}

JournalContent inlineContent(const std::string& text) {
    return JournalContent{storage::ContentHash::sha256(text),
                          std::vector<std::uint8_t>(text.begin(), text.end()), std::nullopt};
}

mode_t modeOf(const fs::path& url) {
    struct ::stat status {};
    EXPECT_EQ(::lstat(url.c_str(), &status), 0) << url;
    return status.st_mode & 0777;
}

// A library with its package and trash; the runner works through a file system that can fail
// chosen calls. The trash moves an item into "trash/files" under its own name.
class StepRunnerTest : public ::testing::Test {
protected:
    StepRunnerTest()
        : library(dir / "Library"),
          layout{dir / "pkg" / "bubbles"},
          disk(std::make_shared<test::FaultInjectingFileSystem>()),
          runner(make()) {}

    StepRunner make() {
        fs::create_directories(library);
        fs::create_directories(dir / "pkg" / "bubbles");
        fs::create_directories(dir / "trash" / "files");
        auto root = storage::LibraryRoot::open(disk, library);
        auto journal = std::make_shared<JournalDirectory>(layout.journal(root));
        fs::create_directories(layout.journal(root) / "blobs");
        JournalPaths paths(root,
                           StoreFiles::open(layout, storage::StorageEnvironment::system(disk)),
                           {dir / "trash"}, std::move(journal));
        return StepRunner(std::move(paths), {kBubble}, nullptr, [this](const fs::path& url) {
            const fs::path to = dir / "trash" / "files" / url.filename();
            fs::rename(url, to);
            if (afterRecycle) afterRecycle(url);
            return to;
        });
    }

    StepRunner::Context context(
        StepRunner::Context::Execution execution = StepRunner::Context::Execution::initial) {
        return StepRunner::Context{kRecord, 3, execution};
    }

    JournalOperation operation(Kind kind, const fs::path& path) {
        JournalOperation op;
        op.op = kind;
        op.path = path.string();
        return op;
    }

    State inspect(JournalOperation op) { return runner.inspect(op, context()); }

    void run(JournalOperation& op, std::vector<JournalOperation>* recorded = nullptr) {
        runner.run(op, context(), false, [&](const JournalOperation& trashed) {
            if (recorded) recorded->push_back(trashed);
        });
    }

    fs::path blobFolder() const { return runner.paths.location->location() / "blobs"; }

    test::TempDir dir;
    fs::path library;
    StoreLayout layout;
    std::shared_ptr<test::FaultInjectingFileSystem> disk;
    std::function<void(const fs::path&)> afterRecycle;
    StepRunner runner;
};

TEST_F(StepRunnerTest, TemporaryNamesTheRecordAndTheStep) {
    const StepRunner::Context ctx = context();
    EXPECT_EQ(ctx.temporary(library / "a" / "note.md", ""),
              library / "a" / ".velto-0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9-3.tmp");
    EXPECT_EQ(ctx.temporary(library / "a" / "note.md", "-7"),
              library / "a" / ".velto-0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9-3-7.tmp");
    // Files of the store and beside the journal folder go through the default sibling.
    EXPECT_EQ(runner.writeTemporary(dir / "pkg" / "bubbles" / "x" / "origin.json", ctx),
              std::nullopt);
    EXPECT_EQ(runner.writeTemporary(runner.paths.location->location().parent_path() / "f", ctx),
              std::nullopt);
    EXPECT_EQ(runner.writeTemporary(library / "note.md", ctx),
              ctx.temporary(library / "note.md", ""));
    const fs::path lookalike = library / ".VELTO-0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9-3.TMP";
    EXPECT_EQ(journalError([&] { runner.writeTemporary(lookalike, ctx); }),
              JournalError::conflict(lookalike));
}

TEST_F(StepRunnerTest, ValidationRefusesWhatAKindLacksAndFalseContent) {
    const std::string uuidText = "\n  " + kBubble.lowercaseString() + " \r\n";
    test::writeFile(blobFolder() / storage::ContentHash::sha256("blob bytes"), "blob bytes");
    const std::string blobKey = storage::ContentHash::sha256("blob bytes");

    struct Case {
        const char* name;
        std::function<void(JournalOperation&)> shape;
        const char* error;  // "" when valid
    };
    const std::vector<Case> cases = {
        {"move without to",
         [&](auto& op) {
             op.op = Kind::move;
             op.identity = JournalIdentity{};
         },
         "invalidRecord"},
        {"move without identity",
         [&](auto& op) {
             op.op = Kind::restore;
             op.to = (library / "b").string();
         },
         "invalidRecord"},
        {"move complete",
         [&](auto& op) {
             op.op = Kind::move;
             op.to = (library / "b").string();
             op.identity = JournalIdentity{};
         },
         ""},
        {"move outside",
         [&](auto& op) {
             op.op = Kind::move;
             op.to = (dir / "outside").string();
             op.identity = JournalIdentity{};
         },
         "unsafePath"},
        {"trash without identity", [&](auto& op) { op.op = Kind::trash; }, "invalidRecord"},
        {"trash into a foreign folder",
         [&](auto& op) {
             op.op = Kind::trash;
             op.identity = JournalIdentity{};
             op.trashURL = (dir / "elsewhere" / "a").string();
         },
         "unsafePath"},
        {"mkdir bare", [&](auto& op) { op.op = Kind::mkdir; }, ""},
        {"copy without manifest",
         [&](auto& op) {
             op.op = Kind::copyTree;
             op.to = (library / "b").string();
         },
         "invalidRecord"},
        {"write deletes", [&](auto& op) { op.op = Kind::write; }, ""},
        {"write inline", [&](auto& op) { op.content = inlineContent("hello"); }, ""},
        {"write wrong digest",
         [&](auto& op) {
             op.content = inlineContent("hello");
             op.content->sha256 = storage::ContentHash::sha256("other");
         },
         "invalidRecord"},
        {"write both",
         [&](auto& op) {
             op.content = inlineContent("blob bytes");
             op.content->blob = blobKey;
         },
         "invalidRecord"},
        {"write neither",
         [&](auto& op) {
             op.content =
                 JournalContent{storage::ContentHash::sha256("x"), std::nullopt, std::nullopt};
         },
         "invalidRecord"},
        {"write blob",
         [&](auto& op) {
             op.content = JournalContent{blobKey, std::nullopt, blobKey};
         },
         ""},
        {"write blob of other bytes",
         [&](auto& op) {
             op.content = JournalContent{storage::ContentHash::sha256("x"), std::nullopt, blobKey};
         },
         "invalidRecord"},
        {"marker not named .velto-id",
         [&](auto& op) {
             op.op = Kind::marker;
             op.content = inlineContent(uuidText);
         },
         "invalidRecord"},
        {"marker trimmed",
         [&](auto& op) {
             op.op = Kind::marker;
             op.path = (library / "B" / ".velto-id").string();
             op.content = inlineContent(uuidText);
         },
         ""},
        {"marker not a uuid",
         [&](auto& op) {
             op.op = Kind::marker;
             op.path = (library / "B" / ".velto-id").string();
             op.content = inlineContent("Bubble");
         },
         "invalidRecord"},
        {"marker between Unicode white space",
         [&](auto& op) {
             op.op = Kind::marker;
             op.path = (library / "B" / ".velto-id").string();
             op.content = inlineContent("\u3000" + kBubble.lowercaseString() + "\u00A0\n");
         },
         ""},
        {"marker not UTF-8",
         [&](auto& op) {
             op.op = Kind::marker;
             op.path = (library / "B" / ".velto-id").string();
             op.content = inlineContent(kBubble.lowercaseString() + "\n\xFF");
         },
         "invalidRecord"},
        {"path outside", [&](auto& op) { op.path = (dir / "outside" / "f").string(); },
         "unsafePath"},
    };
    for (const Case& c : cases) {
        JournalOperation op = operation(Kind::write, library / "note.md");
        c.shape(op);
        std::string got;
        try {
            runner.validate(op);
        } catch (const JournalError& error) {
            got = JournalError::kindName(error.kind());
        }
        EXPECT_EQ(got, c.error) << c.name;
    }
}

TEST_F(StepRunnerTest, ValidationOfTheStoreFolderOnlyRefusesLinks) {
    // The store root and its "inbox" lie outside the record's roots, and may still be made.
    EXPECT_NO_THROW(runner.validate(operation(Kind::mkdir, dir / "pkg" / "bubbles")));
    EXPECT_NO_THROW(runner.validate(operation(Kind::rmdir, dir / "pkg" / "inbox")));
    EXPECT_EQ(journalError([&] {
                  runner.validate(operation(Kind::write, dir / "pkg" / "inbox"));
              })->kind(),
              JournalError::Kind::unsafePath);
}

TEST_F(StepRunnerTest, InspectionOfFolderCreationAndRemoval) {
    const fs::path folder = library / "Folder";
    const JournalIdentity marked{kBubble, std::nullopt, std::nullopt, std::nullopt};
    struct Case {
        const char* name;
        Kind kind;
        std::function<void()> disk;
        std::optional<JournalIdentity> identity;
        std::optional<std::uint16_t> permissions;
        State expected;
    };
    const std::vector<Case> cases = {
        {"mkdir nothing", Kind::mkdir, [] {}, std::nullopt, std::nullopt, State::pending},
        {"mkdir file there", Kind::mkdir, [&] { test::writeFile(folder, "x"); }, std::nullopt,
         std::nullopt, State::blocked},
        {"mkdir folder", Kind::mkdir, [&] { fs::create_directory(folder); }, std::nullopt,
         std::nullopt, State::applied},
        {"mkdir other bits", Kind::mkdir,
         [&] {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0755);
         },
         std::nullopt, 0700, State::blocked},
        {"mkdir same bits", Kind::mkdir,
         [&] {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0700);
         },
         std::nullopt, 0700, State::applied},
        {"mkdir marker missing", Kind::mkdir, [&] { fs::create_directory(folder); }, marked,
         std::nullopt, State::blocked},
        {"mkdir marker there", Kind::mkdir,
         [&] { test::writeFile(folder / ".velto-id", kBubble.uuidString()); }, marked, std::nullopt,
         State::applied},
        {"rmdir gone", Kind::rmdir, [] {}, std::nullopt, std::nullopt, State::applied},
        {"rmdir file", Kind::rmdir, [&] { test::writeFile(folder, "x"); }, std::nullopt,
         std::nullopt, State::blocked},
        {"rmdir empty", Kind::rmdir, [&] { fs::create_directory(folder); }, std::nullopt,
         std::nullopt, State::pending},
        {"rmdir full", Kind::rmdir, [&] { test::writeFile(folder / "a", "x"); }, std::nullopt,
         std::nullopt, State::blocked},
        {"rmdir marked empty", Kind::rmdir, [&] { fs::create_directory(folder); }, marked,
         std::nullopt, State::pending},
        {"rmdir own marker", Kind::rmdir,
         [&] { test::writeFile(folder / ".velto-id", kBubble.uuidString()); }, marked, std::nullopt,
         State::pending},
        {"rmdir other marker", Kind::rmdir,
         [&] { test::writeFile(folder / ".velto-id", kOther.uuidString()); }, marked, std::nullopt,
         State::blocked},
        {"rmdir marker and more", Kind::rmdir,
         [&] {
             test::writeFile(folder / ".velto-id", kBubble.uuidString());
             test::writeFile(folder / "a", "x");
         },
         marked, std::nullopt, State::blocked},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder);
        c.disk();
        JournalOperation op = operation(c.kind, folder);
        op.identity = c.identity;
        op.permissions = c.permissions;
        EXPECT_EQ(inspect(op), c.expected) << c.name;
    }
}

TEST_F(StepRunnerTest, InspectionOfWrites) {
    const fs::path file = library / "note.md";
    struct Case {
        const char* name;
        std::optional<std::string> onDisk;
        std::optional<std::string> content;
        std::optional<std::string> previous;
        std::optional<std::uint16_t> permissions;
        State expected;
    };
    const std::vector<Case> cases = {
        {"delete done", std::nullopt, std::nullopt, std::nullopt, std::nullopt, State::applied},
        {"new file", std::nullopt, "new", std::nullopt, std::nullopt, State::pending},
        {"replaced file gone", std::nullopt, "new", "old", std::nullopt, State::blocked},
        {"written", "new", "new", "old", std::nullopt, State::applied},
        {"written, other bits", "new", "new", "old", 0640, State::pending},
        {"written, same bits", "new", "new", "old", 0600, State::applied},
        {"to replace", "old", "new", "old", std::nullopt, State::pending},
        {"changed by someone", "else", "new", "old", std::nullopt, State::blocked},
        {"new file taken", "else", "new", std::nullopt, std::nullopt, State::blocked},
        {"delete expected", "old", std::nullopt, "old", std::nullopt, State::pending},
        {"delete changed", "else", std::nullopt, "old", std::nullopt, State::blocked},
    };
    for (const Case& c : cases) {
        fs::remove(file);
        if (c.onDisk) {
            test::writeFile(file, *c.onDisk);
            ::chmod(file.c_str(), 0600);
        }
        JournalOperation op = operation(Kind::write, file);
        if (c.content) op.content = inlineContent(*c.content);
        if (c.previous) op.previous = JournalContent{storage::ContentHash::sha256(*c.previous)};
        op.permissions = c.permissions;
        EXPECT_EQ(inspect(op), c.expected) << c.name;
    }
}

// A folder holding two spellings of one name (composed and decomposed "café"): a step on
// that name, whichever spelling it names, could act on the item the plan never examined. The
// inspection that precedes every run refuses it.
TEST_F(StepRunnerTest, AStepOnANameWithAnEquivalentTwinIsAConflict) {
    const std::string composed = "caf\xC3\xA9";
    const std::string decomposed = "cafe\xCC\x81";
    test::writeFile(library / "t" / composed, "one");
    test::writeFile(library / "t" / decomposed, "two");
    for (const std::string& asked : {composed, decomposed}) {
        const fs::path twin = library / "t" / asked;
        JournalOperation write = operation(Kind::write, twin);
        write.content = inlineContent("new");
        write.previous = JournalContent{storage::ContentHash::sha256(std::string_view("one"))};
        JournalOperation remove = operation(Kind::write, twin);
        remove.previous = write.previous;
        JournalOperation move = operation(Kind::move, twin);
        move.to = (library / "moved").string();
        move.identity = JournalIdentity::read(library / "t", *disk);
        JournalOperation into = operation(Kind::move, library / "t");
        into.to = (twin / "t").string();
        into.identity = move.identity;
        JournalOperation mkdir = operation(Kind::mkdir, twin / "d");
        JournalOperation rmdir = operation(Kind::rmdir, twin);
        for (const JournalOperation* op : {&write, &remove, &move, &into, &mkdir, &rmdir}) {
            const auto error = journalError([&] { inspect(*op); });
            ASSERT_TRUE(error) << asked << " " << static_cast<int>(op->op);
            EXPECT_EQ(error->kind(), JournalError::Kind::conflict) << asked;
        }
    }
}

// A record spells names composed while the disk holds them decomposed (or the reverse):
// every step acts on the entry that is there, and never makes a second spelling beside it.
TEST_F(StepRunnerTest, StepsActOnTheSpellingOnDiskAndMakeNoTwin) {
    const std::string composed = "caf\xC3\xA9";
    const std::string decomposed = "cafe\xCC\x81";
    const fs::path folder = library / decomposed;
    test::writeFile(folder / "notes.md", "old");
    const fs::path asked = library / composed;

    const auto step = [&](JournalOperation op) {
        EXPECT_EQ(inspect(op), State::pending) << static_cast<int>(op.op);
        run(op);
        EXPECT_EQ(inspect(op), State::applied) << static_cast<int>(op.op);
    };
    JournalOperation write = operation(Kind::write, asked / "notes.md");
    write.content = inlineContent("new");
    write.previous = JournalContent{storage::ContentHash::sha256(std::string_view("old"))};
    step(write);
    JournalOperation mkdir = operation(Kind::mkdir, asked / "sub");
    mkdir.path += "/";
    step(mkdir);
    JournalOperation fresh = operation(Kind::write, asked / "sub" / "n.md");
    fresh.content = inlineContent("n");
    step(fresh);
    JournalOperation move = operation(Kind::move, asked / "notes.md");
    move.to = (asked / "moved.md").string();
    move.identity = JournalIdentity::read(folder / "notes.md", *disk);
    step(move);
    JournalOperation remove = operation(Kind::write, asked / "sub" / "n.md");
    remove.previous = JournalContent{storage::ContentHash::sha256(std::string_view("n"))};
    step(remove);
    JournalOperation rmdir = operation(Kind::rmdir, asked / "sub");
    step(rmdir);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(library))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{decomposed});
    std::vector<std::string> inside;
    for (const auto& entry : fs::directory_iterator(folder))
        inside.push_back(entry.path().filename().string());
    EXPECT_EQ(inside, std::vector<std::string>{"moved.md"});
    EXPECT_EQ(test::readFile(folder / "moved.md"), "new");
}

TEST_F(StepRunnerTest, AWriteTargetThatIsNoFileIsAConflictAndAFifoNeverHangs) {
    const fs::path fifo = library / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    JournalOperation op = operation(Kind::write, fifo);
    op.content = inlineContent("x");
    EXPECT_EQ(journalError([&] { inspect(op); }), JournalError::conflict(fifo));
    fs::create_directory(library / "dir");
    op.path = (library / "dir").string();
    EXPECT_EQ(journalError([&] { inspect(op); }), JournalError::conflict(library / "dir"));

    // A folder on the way swapped for a link leads nowhere.
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", library / "swapped");
    test::writeFile(dir / "outside" / "note.md", "secret");
    op.path = (library / "swapped" / "note.md").string();
    EXPECT_EQ(journalError([&] { inspect(op); })->kind(), JournalError::Kind::unsafePath);
    EXPECT_EQ(journalError([&] { run(op); })->kind(), JournalError::Kind::unsafePath);
    EXPECT_EQ(test::readFile(dir / "outside" / "note.md"), "secret");
}

TEST_F(StepRunnerTest, LeftoverTemporaryIsClearedOnlyWhenResumingItsOwnStep) {
    const fs::path file = library / "note.md";
    const fs::path temporary = context().temporary(file, "");
    JournalOperation op = operation(Kind::write, file);
    op.content = inlineContent("new");
    const auto resuming = context(StepRunner::Context::Execution::resuming);

    test::writeFile(temporary, "half");
    EXPECT_EQ(journalError([&] { inspect(op); }), JournalError::conflict(temporary));
    EXPECT_TRUE(fs::exists(temporary));
    EXPECT_EQ(runner.inspect(op, resuming), State::pending);
    EXPECT_FALSE(fs::exists(temporary));

    // A hard-linked file or a folder of that name is somebody else's, even when resuming.
    test::writeFile(library / "other", "keep");
    fs::create_hard_link(library / "other", temporary);
    EXPECT_EQ(journalError([&] { runner.inspect(op, resuming); }),
              JournalError::conflict(temporary));
    fs::remove(temporary);
    fs::create_directory(temporary);
    EXPECT_EQ(journalError([&] { runner.inspect(op, resuming); }),
              JournalError::conflict(temporary));
    EXPECT_TRUE(fs::is_directory(temporary));
    EXPECT_EQ(test::readFile(library / "other"), "keep");
}

TEST_F(StepRunnerTest, WritesReplaceDeleteAndSetBits) {
    const fs::path file = library / "note.md";
    test::writeFile(file, "old");
    ::chmod(file.c_str(), 0600);
    JournalOperation op = operation(Kind::write, file);
    op.content = inlineContent("new");
    op.previous = JournalContent{storage::ContentHash::sha256("old")};
    op.permissions = 0640;
    ASSERT_EQ(inspect(op), State::pending);
    run(op);
    EXPECT_EQ(test::readFile(file), "new");
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_EQ(inspect(op), State::applied);
    EXPECT_FALSE(fs::exists(context().temporary(file, "")));

    // From a blob, copied rather than loaded.
    const std::string big(3 << 20, 'b');
    const std::string key = storage::ContentHash::sha256(big);
    test::writeFile(blobFolder() / key, big);
    JournalOperation fromBlob = operation(Kind::write, library / "big.bin");
    fromBlob.content = JournalContent{key, std::nullopt, key};
    run(fromBlob);
    EXPECT_EQ(test::readFile(library / "big.bin"), big);
    EXPECT_EQ(inspect(fromBlob), State::applied);

    JournalOperation removal = operation(Kind::write, file);
    run(removal);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(inspect(removal), State::applied);
    EXPECT_EQ(journalError([&] { run(removal); }), JournalError::io(file, ENOENT));
}

TEST_F(StepRunnerTest, AWriteCutShortLeavesTheOldFileAndResumes) {
    const fs::path file = library / "note.md";
    test::writeFile(file, "old");
    JournalOperation op = operation(Kind::write, file);
    op.content = inlineContent("new");
    op.previous = JournalContent{storage::ContentHash::sha256("old")};
    disk->setHook([](const test::FsCallInfo& call) -> long {
        return call.call == test::FsCall::renameat2 ? -EIO : 0;
    });
    EXPECT_THROW(run(op), JournalError);
    disk->setHook({});
    EXPECT_EQ(test::readFile(file), "old");
    EXPECT_EQ(runner.inspect(op, context(StepRunner::Context::Execution::resuming)),
              State::pending);
    run(op);
    EXPECT_EQ(test::readFile(file), "new");
}

TEST_F(StepRunnerTest, FoldersAreMadeWithExactBitsAndTheirMarker) {
    const mode_t old = ::umask(0077);
    JournalOperation op = operation(Kind::mkdir, library / "Open");
    op.permissions = 0775;
    run(op);
    ::umask(old);
    EXPECT_EQ(modeOf(library / "Open"), 0775u);
    EXPECT_EQ(inspect(op), State::applied);
    EXPECT_THROW(run(op), JournalError);

    JournalOperation bubble = operation(Kind::mkdir, library / "Bubble");
    bubble.identity = JournalIdentity{kBubble, std::nullopt, std::nullopt, std::nullopt};
    run(bubble);
    EXPECT_EQ(test::readFile(library / "Bubble" / ".velto-id"), kBubble.lowercaseString() + "\n");
    EXPECT_EQ(inspect(bubble), State::applied);
}

TEST_F(StepRunnerTest, RemovingABubbleFolderTakesItsMarkerFirst) {
    const fs::path folder = library / "Bubble";
    test::writeFile(folder / ".velto-id", kBubble.uuidString());
    JournalOperation op = operation(Kind::rmdir, folder);
    op.identity = JournalIdentity{kBubble, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_EQ(inspect(op), State::pending);
    run(op);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(inspect(op), State::applied);
}

TEST_F(StepRunnerTest, AFailedRemovalGivesTheBubbleItsMarkerBack) {
    const fs::path folder = library / "Bubble";
    test::writeFile(folder / ".velto-id", kBubble.uuidString());
    JournalOperation op = operation(Kind::rmdir, folder);
    op.identity = JournalIdentity{kBubble, std::nullopt, std::nullopt, std::nullopt};
    // An entry turns up between the marker's removal and the folder's.
    disk->setHook([&](const test::FsCallInfo& call) -> long {
        if (call.call == test::FsCall::unlinkat && (call.flags & AT_REMOVEDIR)) {
            test::writeFile(folder / "new.md", "agent");
        }
        return 0;
    });
    EXPECT_EQ(journalError([&] { run(op); }), JournalError::io(folder, ENOTEMPTY));
    disk->setHook({});
    EXPECT_EQ(JournalIdentity::read(folder, *disk).marker, kBubble);
    // Still a Bubble after a power loss.
    disk->simulateCrash();
    EXPECT_EQ(JournalIdentity::read(folder, *disk).marker, kBubble);
    EXPECT_EQ(test::readFile(folder / "new.md"), "agent");
}

TEST_F(StepRunnerTest, InspectionAndRunOfMoves) {
    const fs::path source = library / "a.md";
    const fs::path destination = library / "b.md";
    test::writeFile(source, "text");
    JournalOperation op = operation(Kind::move, source);
    op.to = destination.string();
    op.identity = JournalIdentity::read(source, *disk);
    EXPECT_EQ(inspect(op), State::pending);

    // Another item at the destination, and a hard link of the source there, both block.
    test::writeFile(destination, "other");
    EXPECT_EQ(inspect(op), State::blocked);
    fs::remove(destination);
    fs::create_hard_link(source, destination);
    EXPECT_EQ(inspect(op), State::blocked);
    fs::remove(destination);

    run(op);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(test::readFile(destination), "text");
    EXPECT_EQ(inspect(op), State::applied);
    fs::remove(destination);
    EXPECT_EQ(inspect(op), State::blocked);
}

TEST_F(StepRunnerTest, AMoveDoneUnderAContentIdentityTakesTheDestinationsIdentity) {
    const fs::path source = library / "a.md";
    const fs::path destination = library / "b.md";
    test::writeFile(destination, "text");
    JournalOperation op = operation(Kind::move, source);
    op.to = destination.string();
    op.identity = JournalIdentity{};
    op.identity->sha256 = storage::ContentHash::sha256("text");
    EXPECT_EQ(runner.inspect(op, context()), State::applied);
    EXPECT_EQ(op.identity, JournalIdentity::read(destination, *disk));
}

TEST_F(StepRunnerTest, ACaseOnlyRenameIsOneItem) {
    const fs::path source = library / "note.md";
    const fs::path destination = library / "Note.md";
    test::writeFile(source, "text");
    JournalOperation op = operation(Kind::move, source);
    op.to = destination.string();
    op.identity = JournalIdentity::read(source, *disk);
    // On a case-sensitive volume the two names are two locations: the source alone exists.
    EXPECT_EQ(inspect(op), State::pending);
    run(op);
    EXPECT_TRUE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(inspect(op), State::applied);
}

TEST_F(StepRunnerTest, TrashRecordsWhereTheItemWentBeforeAnythingElse) {
    const fs::path item = library / "old.md";
    test::writeFile(item, "text");
    JournalOperation op = operation(Kind::trash, item);
    op.identity = JournalIdentity::read(item, *disk);
    EXPECT_EQ(inspect(op), State::pending);
    std::vector<JournalOperation> recorded;
    run(op, &recorded);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded.front().trashURL, (dir / "trash" / "files" / "old.md").string());
    EXPECT_EQ(op.trashURL, recorded.front().trashURL);
    EXPECT_EQ(inspect(op), State::applied);

    // A new item turns up at the path: recorded first, then a conflict.
    test::writeFile(item, "again");
    JournalOperation second = operation(Kind::trash, item);
    second.identity = JournalIdentity::read(item, *disk);
    fs::remove(dir / "trash" / "files" / "old.md");
    afterRecycle = [](const fs::path& url) { test::writeFile(url, "newcomer"); };
    recorded.clear();
    EXPECT_EQ(journalError([&] { run(second, &recorded); }), JournalError::conflict(item));
    EXPECT_EQ(recorded.size(), 1u);
    // A trash URL recorded while something lies at the path again: blocked.
    EXPECT_EQ(inspect(second), State::blocked);
}

TEST_F(StepRunnerTest, TrashSourceExistence) {
    EXPECT_FALSE(runner.trashSourceExists(library / "missing"));
    test::writeFile(library / "file", "x");
    EXPECT_FALSE(runner.trashSourceExists(library / "file" / "below"));
    EXPECT_TRUE(runner.trashSourceExists(library / "file"));
}

TEST_F(StepRunnerTest, AStaleDefaultTemporaryThatIsNoFileIsAConflict) {
    // Files beside the journal folder are staged through "<name>.tmp".
    const fs::path target = runner.paths.location->location().parent_path() / "fixups";
    const fs::path sibling = target.parent_path() / "fixups.tmp";
    JournalOperation op = operation(Kind::write, target);
    op.content = inlineContent("fix");
    fs::create_directories(sibling / "inside");
    EXPECT_EQ(journalError([&] { run(op); }), JournalError::conflict(sibling));
    EXPECT_TRUE(fs::is_directory(sibling / "inside"));
    fs::remove_all(sibling);
    test::writeFile(sibling, "stale");
    run(op);
    EXPECT_EQ(test::readFile(target), "fix");
    EXPECT_FALSE(fs::exists(sibling));
}

TEST_F(StepRunnerTest, ALinkSwappedIntoAPlannedPathIsNeverFollowed) {
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "folder");
    test::writeFile(outside / "file.md", "secret");
    const fs::path link = library / "item";
    struct Case {
        const char* name;
        std::function<JournalOperation()> make;
    };
    const std::vector<Case> cases = {
        {"rmdir", [&] { return operation(Kind::rmdir, link); }},
        {"mkdir", [&] { return operation(Kind::mkdir, link); }},
        {"write through",
         [&] {
             JournalOperation op = operation(Kind::write, link / "file.md");
             op.content = inlineContent("x");
             return op;
         }},
        {"delete through", [&] { return operation(Kind::write, link / "file.md"); }},
        {"move from",
         [&] {
             JournalOperation op = operation(Kind::move, link / "file.md");
             op.to = (library / "taken.md").string();
             op.identity = JournalIdentity{};
             op.identity->sha256 = storage::ContentHash::sha256("secret");
             return op;
         }},
        {"trash",
         [&] {
             JournalOperation op = operation(Kind::trash, link);
             op.identity = JournalIdentity{};
             op.identity->generation = JournalIdentity::Generation{};
             return op;
         }},
    };
    for (const Case& c : cases) {
        fs::remove(link);
        fs::create_directory_symlink(outside, link);
        JournalOperation op = c.make();
        std::optional<State> state;
        try {
            state = inspect(op);
        } catch (const JournalError&) {
        }
        EXPECT_TRUE(!state || *state != State::pending) << c.name;
        EXPECT_THROW(run(op), JournalError) << c.name;
        EXPECT_TRUE(fs::is_symlink(link)) << c.name;
        EXPECT_EQ(test::readFile(outside / "file.md"), "secret") << c.name;
        EXPECT_TRUE(fs::is_directory(outside / "folder")) << c.name;
        EXPECT_FALSE(fs::exists(library / "taken.md")) << c.name;
    }
}

TEST_F(StepRunnerTest, AFolderWhoseMarkerFailedIsBlockedWhenResumed) {
    JournalOperation op = operation(Kind::mkdir, library / "Bubble");
    op.identity = JournalIdentity{kBubble, std::nullopt, std::nullopt, std::nullopt};
    // The marker's write fails: the folder stays without it, and a resumed inspection
    // refuses to take a folder without its marker for the Bubble.
    disk->setHook([](const test::FsCallInfo& call) -> long {
        return call.call == test::FsCall::write ? -ENOSPC : 0;
    });
    EXPECT_THROW(run(op), JournalError);
    disk->setHook({});
    EXPECT_TRUE(fs::is_directory(library / "Bubble"));
    EXPECT_EQ(runner.inspect(op, context(StepRunner::Context::Execution::resuming)),
              State::blocked);
}

TEST_F(StepRunnerTest, OriginContentMustReadAsAnOriginRecord) {
    const fs::path origin = dir / "pkg" / "bubbles" / kBubble.lowercaseString() / "origin.json";
    struct Case {
        const char* text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {R"({"lastSeen":12.5,"name":"A","folderURL":"file:///l/A/","isOBJContainer":false})", true},
        {R"({"lastSeen":1,"orphanedAt":null})", true},
        {R"({"name":"A"})", false},
        {R"({"lastSeen":"yesterday"})", false},
        {R"({"lastSeen":1,"isOBJContainer":"no"})", false},
        {R"([1])", false},
        {"not json", false},
    };
    for (const Case& c : cases) {
        JournalOperation op = operation(Kind::origin, origin);
        op.content = inlineContent(c.text);
        if (c.valid) {
            EXPECT_NO_THROW(runner.validate(op)) << c.text;
        } else {
            EXPECT_THROW(runner.validate(op), base::JsonError) << c.text;
        }
    }
}

TEST_F(StepRunnerTest, ATrashOutsideTheTrashRootsIsRecordedAndRefused) {
    const fs::path item = library / "old.md";
    test::writeFile(item, "text");
    fs::create_directories(dir / "elsewhere");
    runner.recycle = [&](const fs::path& url) {
        fs::rename(url, dir / "elsewhere" / "old.md");
        return dir / "elsewhere" / "old.md";
    };
    JournalOperation op = operation(Kind::trash, item);
    op.identity = JournalIdentity::read(item, *disk);
    std::vector<JournalOperation> recorded;
    EXPECT_EQ(journalError([&] { run(op, &recorded); }),
              JournalError::unsafePath(dir / "elsewhere" / "old.md"));
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded.front().trashURL, (dir / "elsewhere" / "old.md").string());
}

TEST_F(StepRunnerTest, AnAbortWhileRecordingTheTrashPassesOn) {
    const fs::path item = library / "old.md";
    test::writeFile(item, "text");
    JournalOperation op = operation(Kind::trash, item);
    op.identity = JournalIdentity::read(item, *disk);
    EXPECT_THROW(
        runner.run(op, context(), false, [](const JournalOperation&) { throw JournalAbort(); }),
        JournalAbort);
    EXPECT_EQ(op.trashURL, (dir / "trash" / "files" / "old.md").string());
    // Resumed: nothing lies at the path any more.
    EXPECT_EQ(runner.inspect(op, context(StepRunner::Context::Execution::resuming)),
              State::applied);
}

TEST_F(StepRunnerTest, AMoveToAnotherVolumeIsACrossVolumeCaseAndMovesNothing) {
    struct ::statfs here {
    }, shm{};
    if (::statfs(dir.path().c_str(), &here) != 0 || ::statfs("/dev/shm", &shm) != 0 ||
        here.f_type == shm.f_type) {
        GTEST_SKIP() << "no second volume at /dev/shm";
    }
    char pattern[] = "/dev/shm/velto-step-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path other = pattern;
    runner.paths.accessRoots.push_back(other);
    const fs::path source = library / "a.md";
    test::writeFile(source, "text");
    JournalOperation op = operation(Kind::move, source);
    op.to = (other / "a.md").string();
    op.identity = JournalIdentity::read(source, *disk);
    EXPECT_EQ(inspect(op), State::pending);
    EXPECT_EQ(journalError([&] { run(op); }), JournalError::crossVolume());
    EXPECT_EQ(test::readFile(source), "text");
    EXPECT_FALSE(fs::exists(other / "a.md"));
    fs::remove_all(other);
}

TEST_F(StepRunnerTest, ABlobThatChangedAfterValidationIsNeverPublished) {
    const fs::path file = library / "note.md";
    test::writeFile(file, "old");
    const std::string key = storage::ContentHash::sha256("new bytes");
    test::writeFile(blobFolder() / key, "new bytes");
    JournalOperation op = operation(Kind::write, file);
    op.content = JournalContent{key, std::nullopt, key};
    op.previous = JournalContent{storage::ContentHash::sha256("old")};
    op.permissions = 0644;
    ASSERT_EQ(inspect(op), State::pending);
    test::writeFile(blobFolder() / key, "tampered!");
    EXPECT_EQ(journalError([&] {
                  runner.run(op, context(), true, [](const JournalOperation&) {});
              })->kind(),
              JournalError::Kind::invalidRecord);
    EXPECT_EQ(test::readFile(file), "old");
    EXPECT_FALSE(fs::exists(context().temporary(file, "")));

    test::writeFile(blobFolder() / key, "new bytes");
    runner.run(op, context(), true, [](const JournalOperation&) {});
    EXPECT_EQ(test::readFile(file), "new bytes");
    EXPECT_EQ(modeOf(file), 0644u);
}

// A sparse blob is written out as sparse as it is stored, and hashes as its bytes do.
TEST_F(StepRunnerTest, ASparseBlobIsWrittenWithItsHoles) {
    constexpr off_t kSize = off_t{64} << 20;
    const fs::path stored = blobFolder() / "sparse";
    std::string content(static_cast<std::size_t>(kSize), '\0');
    {
        const int fd = ::open(stored.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kSize), 0);
        for (const auto& [at, text] : {std::pair<off_t, std::string_view>{7, "head"},
                                       {kSize / 3, "middle"},
                                       {kSize - 1, "t"}}) {
            ASSERT_EQ(::pwrite(fd, text.data(), text.size(), at),
                      static_cast<ssize_t>(text.size()));
            content.replace(static_cast<std::size_t>(at), text.size(), text);
        }
        ::close(fd);
    }
    const std::string key = storage::ContentHash::sha256(std::string_view(content));
    fs::rename(stored, blobFolder() / key);
    content.clear();
    const fs::path file = library / "disk.img";
    JournalOperation op = operation(Kind::write, file);
    op.content = JournalContent{key, std::nullopt, key};
    op.permissions = 0640;
    ASSERT_EQ(inspect(op), State::pending);
    run(op);
    struct ::stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, kSize);
    EXPECT_LT(status.st_blocks * 512, off_t{1} << 20);
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_EQ(storage::ContentHash::sha256File(*disk, file), key);
    EXPECT_EQ(inspect(op), State::applied);
    EXPECT_FALSE(fs::exists(context().temporary(file, "")));
}

TEST_F(StepRunnerTest, ABlobWriteBesideTheJournalReusesAStaleDefaultTemporary) {
    const fs::path target = runner.paths.location->location().parent_path() / "fixups";
    const fs::path sibling = target.parent_path() / "fixups.tmp";
    const std::string key = storage::ContentHash::sha256("fix");
    test::writeFile(blobFolder() / key, "fix");
    // A stale temporary that is a hard link of another file: unlinked, never emptied.
    test::writeFile(dir / "pkg" / "keep", "keep");
    fs::create_hard_link(dir / "pkg" / "keep", sibling);
    JournalOperation op = operation(Kind::write, target);
    op.content = JournalContent{key, std::nullopt, key};
    run(op);
    EXPECT_EQ(test::readFile(target), "fix");
    EXPECT_EQ(test::readFile(dir / "pkg" / "keep"), "keep");
    EXPECT_FALSE(fs::exists(sibling));
}

TEST_F(StepRunnerTest, AFifoInPlaceOfABlobOrAMovedFileNeverHangs) {
    const std::string key = storage::ContentHash::sha256("x");
    ASSERT_EQ(::mkfifo((blobFolder() / key).c_str(), 0600), 0);
    JournalOperation write = operation(Kind::write, library / "note.md");
    write.content = JournalContent{key, std::nullopt, key};
    EXPECT_EQ(journalError([&] { runner.validate(write); }),
              JournalError::io(blobFolder() / key, EINVAL));
    EXPECT_THROW(runner.run(write, context(), true, [](const JournalOperation&) {}), JournalError);
    EXPECT_FALSE(fs::exists(library / "note.md"));

    ASSERT_EQ(::mkfifo((library / "a.md").c_str(), 0600), 0);
    JournalOperation move = operation(Kind::move, library / "a.md");
    move.to = (library / "b.md").string();
    move.identity = JournalIdentity{};
    move.identity->sha256 = key;
    EXPECT_EQ(inspect(move), State::blocked);
}

}  // namespace
}  // namespace velto::core::steprunner
