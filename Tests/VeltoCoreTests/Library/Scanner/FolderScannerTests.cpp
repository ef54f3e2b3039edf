#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ScannerFixture.hpp"
#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/Skill/SkillReader.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"

namespace velto::core::scannertest {
namespace {

using test::writeFile;

// The names of everything below `folder`, to tell that a scan wrote nothing.
std::vector<std::string> everything(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(entry.path().lexically_relative(folder).string());
    std::ranges::sort(names);
    return names;
}

class FolderScannerTest : public ScannerFixture {};

TEST_F(FolderScannerTest, ABubbleTreeTakesItsIdentitiesFromMarkersAndSkipsWhatIsNoPartOfIt) {
    const fs::path alpha = library() / "Alpha";
    const base::Uuid alphaID = marked(alpha);
    const base::Uuid betaID = marked(alpha / "Beta");
    const base::Uuid ableID = marked(alpha / "Able");
    // Lifted through a plain folder: an OBJ folder keeps its full path as id.
    const fs::path notes = alpha / "plain" / "🔴01 Notes";
    writeFile(notes / "_说明.md", "notes");
    const base::Uuid notesID = marked(notes);
    // An ordinary Bubble below a plain folder belongs to no tree.
    marked(alpha / "plain" / "Gamma");
    // Hidden folders, plain folders named "_…" and links are never searched; a Bubble
    // named "_…" is a child like any other.
    marked(alpha / ".hidden");
    marked(alpha / ".git" / "objects");
    marked(alpha / "_assets" / "🔴 Inner");
    writeFile(alpha / "_assets" / "🔴 Inner" / "_说明.md", "x");
    const base::Uuid oldID = marked(alpha / "_old");
    const base::Uuid deltaID = marked(library() / "Delta");
    fs::create_directory_symlink(library() / "Delta", alpha / "Linked");
    fs::create_directory_symlink(library() / "Delta", library() / "LinkedTop");
    // The boards of a Bubble of the older layout are not searched; an OBJ folder's are.
    fs::create_directories(library() / "Delta" / ".bubble");
    const fs::path boards = library() / "Delta" / "白板" / "🔴 Board";
    writeFile(boards / "_说明.md", "board");
    marked(boards);
    // A folder without anything of a Bubble is not in the tree and warns of nothing.
    fs::create_directories(library() / "Plain" / "deeper");
    // A link named like a marker is no marker.
    fs::create_directories(library() / "Fake");
    fs::create_symlink(alpha / ".velto-id", library() / "Fake" / ".velto-id");
    // A regular file named like the settings folder makes nothing a Bubble.
    writeFile(library() / "NotSettings" / ".bubble", "");

    // Instructions and run script come from the internal folder, else from "_说明.md".
    writeFile(layout().skill(alphaID), "skill");
    writeFile(layout().runScript(alphaID), "echo");
    writeFile(alpha / "Beta" / "_说明.md", "beta");

    const std::vector<std::string> packageBefore = everything(dir_ / "pkg");
    const LibraryTree tree = scanner().readTree();

    EXPECT_EQ(tree.rootURL(), library());
    EXPECT_EQ(ids(tree.roots()), (std::vector<std::string>{"Alpha", "Delta"}));
    EXPECT_EQ(allIDs(tree),
              (std::vector<std::string>{"Alpha", "Alpha/Able", "Alpha/Beta", "Alpha/_old",
                                        "Alpha/plain/🔴01 Notes", "Delta"}));
    EXPECT_TRUE(tree.warnings().empty());
    // A read-only scan writes nothing, not even origin records.
    EXPECT_EQ(everything(dir_ / "pkg"), packageBefore);

    const Bubble root = *tree.bubble(BubbleID("Alpha"));
    EXPECT_EQ(root.uuid(), alphaID);
    EXPECT_EQ(root.depth(), 0);
    EXPECT_FALSE(root.parentID());
    EXPECT_EQ(root.executionDirectory(), layout().directory(alphaID));
    EXPECT_EQ(root.format(), BubbleFormat::mixed);
    EXPECT_EQ(root.sourceFormat(), BubbleFormat::bubble);
    // Siblings in the localized order of their folder names.
    EXPECT_EQ(ids(root.children()), (std::vector<std::string>{"Alpha/_old", "Alpha/plain/🔴01 Notes",
                                                              "Alpha/Able", "Alpha/Beta"}));

    EXPECT_EQ(root.skillURL(), layout().skill(alphaID));
    EXPECT_EQ(root.runScriptURL(), layout().runScript(alphaID));
    const Bubble beta = *tree.bubble(BubbleID("Alpha/Beta"));
    EXPECT_EQ(beta.uuid(), betaID);
    EXPECT_EQ(beta.skillURL(), alpha / "Beta" / "_说明.md");
    EXPECT_FALSE(beta.runScriptURL());
    EXPECT_EQ(beta.format(), BubbleFormat::obj);
    EXPECT_EQ(tree.bubble(BubbleID("Alpha/Able"))->uuid(), ableID);
    EXPECT_EQ(tree.bubble(BubbleID("Alpha/_old"))->uuid(), oldID);
    EXPECT_EQ(tree.bubble(BubbleID("Delta"))->uuid(), deltaID);
    const Bubble lifted = *tree.bubble(BubbleID("Alpha/plain/🔴01 Notes"));
    EXPECT_EQ(lifted.uuid(), notesID);
    EXPECT_EQ(lifted.parentID(), BubbleID("Alpha"));
    EXPECT_EQ(lifted.depth(), 1);
    EXPECT_EQ(lifted.name(), "Notes");
    EXPECT_EQ(lifted.folderName(), "🔴01 Notes");
    EXPECT_EQ(lifted.format(), BubbleFormat::obj);
    EXPECT_EQ(lifted.skillURL(), notes / "_说明.md");
}

// Whatever would need a repair stops a scan without a hook, before anything is written.
TEST_F(FolderScannerTest, AReadOnlyScanFailsBusyWhereARepairIsNeeded) {
    const base::Uuid shared = base::Uuid::random();
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases{
        {"a folder of the older layout",
         [](const fs::path& lib) { fs::create_directories(lib / "Old" / ".bubble"); }},
        {"an OBJ folder without a marker", [](const fs::path& lib) { obj(lib / "🔴01 Plan"); }},
        {"a plain top folder that leads to an OBJ folder",
         [](const fs::path& lib) {
             obj(lib / "Plain" / "🔴01 Report");
             marked(lib / "Plain" / "🔴01 Report");
         }},
        {"a copied Bubble folder",
         [&](const fs::path& lib) {
             marked(lib / "Original", shared);
             marked(lib / "Copy", shared);
         }},
        {"a folder whose origin record names another folder with its marker",
         [&](const fs::path& lib) {
             marked(lib / "Moved", shared);
             marked(dir_ / "elsewhere", shared);
             recordOrigin(shared, dir_ / "elsewhere");
         }},
    };
    for (const Case& c : cases) {
        fs::remove_all(library());
        fs::remove_all(dir_ / "elsewhere");
        fs::remove_all(layout().internalRoot);
        fs::create_directories(library());
        fs::create_directories(layout().internalRoot);
        c.make(library());
        const std::vector<std::string> libraryBefore = everything(library());
        const std::vector<std::string> packageBefore = everything(dir_ / "pkg");

        const auto error = test::errorOf<JournalError>([&] { scanner().readTree(); });
        ASSERT_TRUE(error) << c.label;
        EXPECT_EQ(error->kind(), JournalError::Kind::busy) << c.label;
        EXPECT_EQ(error->userMessage(), "另一个 Velto 正在整理这个库");
        EXPECT_EQ(everything(library()), libraryBefore) << c.label;
        EXPECT_EQ(everything(dir_ / "pkg"), packageBefore) << c.label;
    }
}

// A marker is a regular file holding one UUID between white space; anything else is a
// damaged marker, which ends the scan, and reading one never waits on a FIFO nor reads a
// huge file. (Each folder also holds the settings folder of the older layout, so that it is
// a Bubble even when its marker is a link or a folder, which the listing passes over.)
TEST_F(FolderScannerTest, MarkersAreReadStrictlyAndNeverHang) {
    const base::Uuid uuid = base::Uuid::random();
    const std::string lower = uuid.lowercaseString();
    const std::string upper = uuid.uuidString();
    struct Case {
        const char* label;
        std::function<void(const fs::path& marker)> make;
        bool valid;
    };
    const auto text = [](std::string content) {
        return [content](const fs::path& marker) { writeFile(marker, content); };
    };
    const std::vector<Case> cases{
        {"lower case and a line feed", text(lower + "\n"), true},
        {"upper case", text(upper), true},
        {"CRLF and blanks around", text(" \t" + upper + "\r\n"), true},
        {"braces", text("{" + lower + "}\n"), false},
        {"two lines", text(lower + "\n" + lower + "\n"), false},
        {"empty", text(""), false},
        {"garbage", text("not a uuid\n"), false},
        {"100 MB",
         [&](const fs::path& marker) {
             writeFile(marker, lower + "\n");
             fs::resize_file(marker, std::uintmax_t{100} << 20);
         },
         false},
        {"a link to a valid marker",
         [&](const fs::path& marker) {
             writeFile(dir_ / "valid" / ".velto-id", lower + "\n");
             fs::create_symlink(dir_ / "valid" / ".velto-id", marker);
         },
         false},
        {"a folder", [](const fs::path& marker) { fs::create_directories(marker); }, false},
        {"a FIFO", [](const fs::path& marker) { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); },
         false},
    };
    for (const Case& c : cases) {
        fs::remove_all(library());
        fs::remove_all(dir_ / "valid");
        fs::create_directories(library() / "Bubble" / ".bubble");
        c.make(library() / "Bubble" / ".velto-id");
        if (c.valid) {
            const LibraryTree tree = scanner().readTree();
            ASSERT_EQ(tree.roots().size(), 1u) << c.label;
            EXPECT_EQ(tree.roots()[0].uuid(), uuid) << c.label;
            continue;
        }
        const auto error = test::errorOf<BubbleStoreError>([&] { scanner().readTree(); });
        ASSERT_TRUE(error) << c.label;
        EXPECT_EQ(error->kind(), BubbleStoreError::Kind::invalidMarker) << c.label;
        EXPECT_EQ(error->userMessage(), "这个 Bubble 的身份标记已损坏，请重新扫描") << c.label;
    }
}

TEST_F(FolderScannerTest, PlainFoldersAreSearchedDownToTheTransparentDepth) {
    const fs::path top = library() / "Top";
    marked(top);
    const fs::path deep = top / "one" / "two" / "🔴 Deep";
    writeFile(deep / "_说明.md", "deep");
    marked(deep);
    const fs::path deeper = top / "a" / "b" / "c" / "d" / "🔴 Deeper";
    writeFile(deeper / "_说明.md", "deeper");
    marked(deeper);

    EXPECT_EQ(allIDs(scanner(3).readTree()),
              (std::vector<std::string>{"Top", "Top/one/two/🔴 Deep"}));
    EXPECT_EQ(allIDs(scanner(4).readTree()),
              (std::vector<std::string>{"Top", "Top/a/b/c/d/🔴 Deeper", "Top/one/two/🔴 Deep"}));
    EXPECT_EQ(allIDs(scanner(1).readTree()), (std::vector<std::string>{"Top"}));
    EXPECT_EQ(scanner(-4).maxTransparentDepth(), 0);
    EXPECT_EQ(allIDs(scanner(-4).readTree()), (std::vector<std::string>{"Top"}));
}

TEST_F(FolderScannerTest, TheRootIsResolvedAndMustBeAFolder) {
    marked(library() / "Alpha");
    fs::create_directory_symlink(library(), dir_ / "Through");
    const auto make = [&](const fs::path& root) {
        return FolderScanner(root, 3, nullptr, {}, storage(), counters_, environment());
    };
    FolderScanner linked = make(dir_ / "Through");
    EXPECT_EQ(linked.rootURL(), library());
    EXPECT_EQ(ids(linked.readTree().roots()), (std::vector<std::string>{"Alpha"}));

    EXPECT_EQ(
        velto::test::errorOf<LibraryError>([&] { make(dir_ / "missing").readTree(); })->kind(),
        LibraryError::Kind::rootNotFound);
    writeFile(dir_ / "file", "");
    EXPECT_EQ(velto::test::errorOf<LibraryError>([&] { make(dir_ / "file").readTree(); })->kind(),
              LibraryError::Kind::rootNotFound);
}

// Names are bytes on Linux: a folder may hold one name in both Unicode spellings. Only the
// composed one is searched, whichever the file system lists first, and the other is named
// in a warning.
TEST_F(FolderScannerTest, TwinNamesInTwoUnicodeSpellingsAreSearchedOnce) {
    const std::string composedName = "Caf\xC3\xA9";     // "Café", é as one character
    const std::string decomposedName = "Cafe\xCC\x81";  // e and a combining acute accent
    for (const bool decomposedFirst : {true, false}) {
        fs::remove_all(library());
        fs::create_directories(library());
        base::Uuid composedID;
        base::Uuid decomposedID;
        if (decomposedFirst) {
            decomposedID = marked(library() / decomposedName);
            composedID = marked(library() / composedName);
        } else {
            composedID = marked(library() / composedName);
            decomposedID = marked(library() / decomposedName);
        }
        marked(library() / decomposedName / "Inner");

        const LibraryTree tree = scanner().readTree();
        ASSERT_EQ(tree.roots().size(), 1u);
        EXPECT_EQ(tree.roots()[0].folderName(), composedName);
        EXPECT_EQ(tree.roots()[0].uuid(), composedID);
        EXPECT_FALSE(tree.bubble(decomposedID));
        EXPECT_FALSE(tree.repeatsKeys());
        const fs::path twin = library() / decomposedName;
        ASSERT_EQ(tree.warnings().size(), 1u);
        EXPECT_EQ(tree.warnings()[0].url, twin);
        EXPECT_EQ(tree.warnings()[0].reason,
                  "设置无效 " + twin.string() + "：那里已有同名的「" + decomposedName + "」");
    }
}

// Whatever an agent puts in a folder's place, the scan neither waits on it nor reads it.
TEST_F(FolderScannerTest, FifosNeverHangTheScan) {
    const fs::path plan = library() / "🔴01 Plan";
    fs::create_directories(plan);
    ASSERT_EQ(::mkfifo((plan / "_说明.md").c_str(), 0600), 0);
    const base::Uuid planID = marked(plan);
    const base::Uuid otherID = marked(library() / "Other");
    fs::create_directories(layout().directory(otherID));
    ASSERT_EQ(::mkfifo(layout().meta(otherID).c_str(), 0600), 0);
    fs::create_directories(
        layout().libraryFile(storage::LibraryRoot::resolve(*files_, library())).parent_path());
    ASSERT_EQ(
        ::mkfifo(layout().libraryFile(storage::LibraryRoot::resolve(*files_, library())).c_str(),
                 0600),
        0);

    const LibraryTree tree = scanner().readTree();
    const Bubble bubble = *tree.bubble(planID);
    EXPECT_EQ(bubble.name(), "Plan");
    EXPECT_EQ(bubble.skillURL(), plan / "_说明.md");
    // The instruction reader refuses it as promptly.
    EXPECT_EQ(test::errorOf<LibraryError>([&] { SkillReader::read(*files_, bubble); })->kind(),
              LibraryError::Kind::unreadable);
    EXPECT_EQ(tree.bubble(otherID)->meta(), BubbleMeta::empty());
    const std::vector<fs::path> urls = warned(tree);
    EXPECT_EQ(urls.size(), 2u);
    EXPECT_TRUE(std::ranges::count(urls, layout().meta(otherID)));
}

// A folder inside a Bubble that cannot be listed ends the scan with the library error that
// names it; no partial tree is returned.
TEST_F(FolderScannerTest, AFolderThatCannotBeListedEndsTheScan) {
    ::chmod(dir_.path().c_str(), 0755);
    marked(library() / "Alpha");
    const fs::path closed = library() / "Alpha" / "closed";
    fs::create_directories(closed);
    ::chmod(closed.c_str(), 0000);
    const int status = test::runUnprivileged([&]() -> int {
        try {
            scanner().readTree();
            return 2;
        } catch (const LibraryError& error) {
            if (error.kind() != LibraryError::Kind::unreadable) return 3;
            if (error.url() != closed) return 4;
            if (base::posixErrorOf(error.underlying()) != EACCES) return 5;
            if (!error.userMessage().starts_with("无法读取 " + closed.string() + "：")) return 6;
        } catch (...) {
            return 7;
        }
        return 0;
    });
    ::chmod(closed.c_str(), 0755);
    if (status == -1) GTEST_SKIP() << "privileges cannot be dropped here";
    EXPECT_EQ(status, 0);
}

// Every folder the scan searches is listed once, although the children of each are asked
// for in both passes of a scan with a hook.
TEST_F(FolderScannerTest, EachFolderIsListedOnce) {
    const auto counting = std::make_shared<test::FaultInjectingFileSystem>();
    files_ = counting;
    std::map<std::string, int> listed;
    const std::string prefix = library().string() + "/";
    counting->setHook([&](const test::FsCallInfo& call) -> long {
        if ((call.call == test::FsCall::openat2 || call.call == test::FsCall::openat) &&
            (call.flags & O_DIRECTORY) != 0 && (call.flags & O_NONBLOCK) != 0 &&
            (std::string(call.path) + "/").starts_with(prefix)) {
            ++listed[std::string(call.path)];
        }
        return 0;
    });
    for (const char* name : {"A", "B", "C"}) {
        marked(library() / name);
        marked(library() / name / "child");
        obj(library() / name / "plain" / "deeper" / "🔴 Lifted");
        fs::create_directories(library() / name / "plain" / "empty");
    }
    fs::create_directories(library() / ".bubble-like" / "x");
    FolderScanner scan = scanner(repairs());
    const LibraryTree tree = scan.readTree();
    EXPECT_EQ(tree.count(), 9u);
    // The root, three Bubbles with a child, a plain folder, a deeper one, an empty one and
    // an OBJ folder each.
    EXPECT_EQ(scan.listings(), 1u + 3u * 6u);
    EXPECT_EQ(listed.size(), scan.listings());
    for (const auto& [path, times] : listed)
        EXPECT_EQ(times, 1) << path;
}

TEST_F(FolderScannerTest, ACancelledTaskStopsTheScanBeforeItsNextListing) {
    marked(library() / "Alpha");
    base::Task<std::size_t> task([&](std::stop_token stop) {
        while (!stop.stop_requested())
            std::this_thread::yield();
        return scanner().readTree().count();
    });
    task.cancel();
    EXPECT_THROW(task.get(), base::CancellationError);
}

// An OBJ folder's display name drops its "🔴" (a whole character), the numbers after it and
// one white-space character.
TEST_F(FolderScannerTest, OBJFoldersAreNamedWithoutTheirMarkAndNumber) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"🔴03 Plan", "Plan"},
        {"🔴 Notes", "Notes"},
        {"🔴12", ""},
        {"🔴07 会议纪要", "会议纪要"},
        {"🔴01  Two spaces", " Two spaces"},
        {"🔴三 Plan", "Plan"},
        {"🔴½ Half", "Half"},
        {"🔴٣ Arabic", "Arabic"},
        {"🔴1️⃣ Keycap", "Keycap"},
        {"🔴\u3000Wide", "Wide"},
        {"🔴Plain", "Plain"},
    };
    for (const auto& [folderName, expected] : cases) {
        obj(library() / folderName);
        marked(library() / folderName);
    }
    // "🔴" with a variation selector is another character: no OBJ folder, its own name.
    const std::string selector =
        "🔴\xEF\xB8\x8F"
        "01 Styled";
    obj(library() / selector);
    marked(library() / selector);

    const LibraryTree tree = scanner().readTree();
    for (const auto& [folderName, expected] : cases) {
        const auto bubble = tree.bubble(BubbleID(folderName));
        ASSERT_TRUE(bubble) << folderName;
        EXPECT_EQ(bubble->name(), expected) << folderName;
        EXPECT_EQ(bubble->sourceFormat(), BubbleFormat::obj) << folderName;
        EXPECT_EQ(bubble->skillURL(), library() / folderName / "_说明.md");
    }
    EXPECT_EQ(tree.bubble(BubbleID(selector))->name(), selector);
}

// A Bubble's damaged settings cost a warning and the defaults, never the Bubble.
TEST_F(FolderScannerTest, SettingsOrderAndHideBubbles) {
    const base::Uuid alpha = marked(library() / "Alpha");
    marked(library() / "Alpha" / "a");
    marked(library() / "Alpha" / "b");
    const base::Uuid c = marked(library() / "Alpha" / "c");
    marked(library() / "Alpha" / "c" / "inner");
    writeFile(layout().meta(alpha), R"({"order": ["c", "a", "c"]})");
    writeFile(layout().meta(c), R"({"hidden": true})");
    const base::Uuid broken = marked(library() / "Broken");
    marked(library() / "Broken" / "child");
    writeFile(layout().meta(broken), R"({"hidden": "yes"})");
    for (const char* name : {"b10", "b9", "阿", "Zed"})
        marked(library() / name);

    const LibraryTree tree = scanner().readTree();
    EXPECT_EQ(ids(tree.bubble(alpha)->children()),
              (std::vector<std::string>{"Alpha/c", "Alpha/a", "Alpha/b"}));
    EXPECT_TRUE(tree.bubble(BubbleID("Alpha/c"))->effectiveHidden());
    EXPECT_TRUE(tree.bubble(BubbleID("Alpha/c/inner"))->effectiveHidden());
    EXPECT_FALSE(tree.bubble(BubbleID("Alpha/a"))->effectiveHidden());
    // Without a settings file, top-level Bubbles come in the localized order of their names
    // (Latin before Han).
    EXPECT_EQ(ids(tree.roots()),
              (std::vector<std::string>{"Alpha", "b9", "b10", "Broken", "Zed", "阿"}));

    const Bubble kept = *tree.bubble(broken);
    EXPECT_EQ(kept.meta(), BubbleMeta::empty());
    EXPECT_EQ(kept.children().size(), 1u);
    ASSERT_EQ(tree.warnings().size(), 1u);
    EXPECT_EQ(tree.warnings()[0].url, layout().meta(broken));
    const std::string prefix = "设置无效 " + layout().meta(broken).string() + "：";
    EXPECT_TRUE(tree.warnings()[0].reason.starts_with(prefix)) << tree.warnings()[0].reason;
    EXPECT_GT(tree.warnings()[0].reason.size(), prefix.size());
}

// The library's order settings put top-level Bubbles first in their order; a damaged file is
// a warning and the localized order.
TEST_F(FolderScannerTest, TheLibrarySettingsOrderTheTopLevel) {
    for (const char* name : {"a", "b", "c", "d"})
        marked(library() / name);
    const fs::path file = layout().libraryFile(storage::LibraryRoot::resolve(*files_, library()));
    struct Case {
        const char* label;
        std::optional<std::string> content;
        std::vector<std::string> order;
        bool warns;
    };
    const std::vector<Case> cases{
        {"none", std::nullopt, {"a", "b", "c", "d"}, false},
        {"an order", R"({"order": ["d", "b", "gone"], "other": 1})", {"d", "b", "a", "c"}, false},
        {"a null order", R"({"order": null})", {"a", "b", "c", "d"}, false},
        {"not JSON", "{order", {"a", "b", "c", "d"}, true},
        {"names of the wrong type", R"({"order": ["d", 3]})", {"a", "b", "c", "d"}, true},
        {"no object", R"(["d"])", {"a", "b", "c", "d"}, true},
    };
    for (const Case& c : cases) {
        fs::remove_all(file);
        if (c.content) writeFile(file, *c.content);
        const LibraryTree tree = scanner().readTree();
        EXPECT_EQ(ids(tree.roots()), c.order) << c.label;
        EXPECT_EQ(warned(tree), c.warns ? std::vector<fs::path>{file} : std::vector<fs::path>{})
            << c.label;
        if (c.warns) {
            EXPECT_TRUE(tree.warnings()[0].reason.starts_with("设置无效 " + file.string() + "："));
        }
    }
}

}  // namespace
}  // namespace velto::core::scannertest
