#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unordered_set>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

const base::Uuid kBubble = *base::Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
constexpr const char* kLower = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(StoreLayout, PerBubblePathsUseTheLowerCaseUuid) {
    const StoreLayout layout{"/x/Velto Data.veltodata/bubbles"};
    const fs::path folder = fs::path("/x/Velto Data.veltodata/bubbles") / kLower;
    struct Case {
        fs::path actual;
        fs::path expected;
    };
    const Case cases[] = {
        {layout.bubbles(), "/x/Velto Data.veltodata/bubbles"},
        {layout.directory(kBubble), folder},
        {layout.file(kBubble, "模板/a/b.md"), folder / "模板" / "a" / "b.md"},
        {layout.meta(kBubble), folder / "meta.json"},
        {layout.skill(kBubble), folder / "skill.md"},
        {layout.runScript(kBubble), folder / "run.sh"},
        {layout.memory(kBubble), folder / "memory.md"},
        {layout.origin(kBubble), folder / "origin.json"},
        {layout.history(kBubble), folder / "history"},
        {layout.runs(kBubble), folder / "runs"},
        {layout.boards(kBubble), folder / "白板"},
        {layout.templates(kBubble), folder / "模板"},
        {layout.scripts(kBubble), folder / "提示词·脚本"},
        {layout.privateFiles(kBubble), folder / "private"},
        {layout.inboxRoot(), "/x/Velto Data.veltodata/inbox"},
        {layout.inbox(kBubble), fs::path("/x/Velto Data.veltodata/inbox") / kLower},
        {layout.inboxHistory(kBubble),
         fs::path("/x/Velto Data.veltodata/inbox") / kLower / "history"},
        {layout.inboxBoards(kBubble), fs::path("/x/Velto Data.veltodata/inbox") / kLower / "白板"},
        {layout.libraryMoves(), "/x/Velto Data.veltodata/library-moves"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
    // The middle dot of the scripts folder is U+00B7.
    EXPECT_EQ(layout.scripts(kBubble).filename().native(), "提示词\xC2\xB7脚本");
    // Upper- and lower-case text of one UUID name one folder; the inbox is elsewhere.
    EXPECT_EQ(layout.directory(*base::Uuid::parse(kLower)), layout.directory(kBubble));
    EXPECT_NE(layout.inbox(kBubble), layout.directory(kBubble));
}

TEST(StoreLayout, ThePackageIsTheInternalRootsParent) {
    EXPECT_EQ(StoreLayout{"/x/Velto Data.veltodata/bubbles"}.package(),
              fs::path("/x/Velto Data.veltodata"));
    // An internal root named by VELTO_STORE, also spelled as a folder.
    EXPECT_EQ(StoreLayout{"/data/store/bubbles"}.package(), fs::path("/data/store"));
    EXPECT_EQ(StoreLayout{"/data/store/bubbles/"}.package(), fs::path("/data/store"));
    EXPECT_EQ(StoreLayout{"/data/store/bubbles/"}.directory(kBubble),
              fs::path("/data/store/bubbles") / kLower);
}

TEST(StoreLayout, LibraryStorageFollowsTheFolderAndBoardsItsSpelling) {
    test::TempDir dir;
    fs::create_directories(dir / "real" / "lib");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const fs::path direct = dir / "real" / "lib";
    const fs::path throughLink = dir / "link" / "lib";

    const StoreLayout layout{dir / "pkg" / "bubbles"};
    const auto root = storage::LibraryRoot::resolve(*velto::test::realFileSystem(), direct);
    const fs::path storage = dir / "pkg" / "libraries" / root.storageKey();
    EXPECT_EQ(layout.libraryStorage(root), storage);
    EXPECT_EQ(layout.libraryStorage(
                  storage::LibraryRoot::resolve(*velto::test::realFileSystem(), throughLink)),
              storage);
    EXPECT_EQ(layout.libraryFile(root), storage / "library.json");
    EXPECT_EQ(layout.treeCache(root), storage / "index.json");
    EXPECT_EQ(layout.diagnostics(root), storage / "diagnostics");
    EXPECT_EQ(layout.journal(root), storage / "journal");

    EXPECT_EQ(layout.libraryBoards(direct), dir / "pkg" / "inbox" / "libraries" /
                                                storage::LibraryRoot::spellingKey(direct) / "白板");
    EXPECT_NE(layout.libraryBoards(direct), layout.libraryBoards(throughLink));
}

TEST(StoreLayout, EqualByInternalRoot) {
    EXPECT_EQ(StoreLayout{"/a/bubbles"}, StoreLayout{"/a/bubbles"});
    EXPECT_NE(StoreLayout{"/a/bubbles"}, StoreLayout{"/b/bubbles"});
    const std::unordered_set<StoreLayout> layouts{StoreLayout{"/a/bubbles"},
                                                  StoreLayout{"/a/bubbles"}};
    EXPECT_EQ(layouts.size(), 1u);
}

}  // namespace
}  // namespace velto::core
