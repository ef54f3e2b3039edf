#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/Scanner/FolderScanner.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/IntegrityAccepting.hpp"
#include "../../Store/NoIntegrity.hpp"

namespace velto::core {
namespace {
namespace scannertests {

namespace fs = std::filesystem;
using velto::test::writeFile;

class FolderScannerTest : public ::testing::Test {
protected:
    FolderScannerTest() {
        fs::create_directories(library());
        fs::create_directories(layout().internalRoot);
    }

    fs::path library() const { return dir_ / "Library"; }
    StoreLayout layout() const { return StoreLayout{dir_ / "pkg" / "bubbles"}; }

    FolderScanner scanner(int depth = 3) const {
        const auto environment = storage::StorageEnvironment::system(files_);
        return FolderScanner(library(), depth, nullptr, {},
                             BubbleStorage::open(layout(), storage::AtomicFile(environment),
                                                 std::make_shared<NoIntegrity>()),
                             std::make_shared<StoreCounters>(), environment);
    }

    // A Bubble folder carrying `uuid` (a new one when not given).
    base::Uuid marked(const fs::path& folder, std::optional<base::Uuid> uuid = std::nullopt) const {
        const base::Uuid given = uuid.value_or(base::Uuid::random());
        writeFile(folder / ".velto-id", BubbleMarker::text(given));
        return given;
    }

    static std::vector<std::string> ids(const std::vector<Bubble>& bubbles) {
        std::vector<std::string> result;
        for (const Bubble& bubble : bubbles)
            result.push_back(bubble.id().rawValue());
        return result;
    }
    static std::vector<std::string> allIDs(const LibraryTree& tree) {
        std::vector<std::string> result = ids(tree.allBubbles());
        std::ranges::sort(result);
        return result;
    }

    velto::test::TempDir dir_;
    std::shared_ptr<storage::FileSystem> files_ = velto::test::realFileSystem();
};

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
    // Hidden folders, folders named "_…" and links are never searched.
    marked(alpha / ".hidden");
    marked(alpha / "_assets" / "🔴 Inner");
    writeFile(alpha / "_assets" / "🔴 Inner" / "_说明.md", "x");
    const base::Uuid deltaID = marked(library() / "Delta");
    fs::create_directory_symlink(library() / "Delta", alpha / "Linked");
    fs::create_directory_symlink(library() / "Delta", library() / "LinkedTop");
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

    const LibraryTree tree = scanner().readTree();

    EXPECT_EQ(tree.rootURL(), library());
    EXPECT_EQ(ids(tree.roots()), (std::vector<std::string>{"Alpha", "Delta"}));
    EXPECT_EQ(allIDs(tree), (std::vector<std::string>{"Alpha", "Alpha/Able", "Alpha/Beta",
                                                      "Alpha/plain/🔴01 Notes", "Delta"}));
    EXPECT_TRUE(tree.warnings().empty());

    const Bubble root = *tree.bubble(BubbleID("Alpha"));
    EXPECT_EQ(root.uuid(), alphaID);
    EXPECT_EQ(root.depth(), 0);
    EXPECT_FALSE(root.parentID());
    EXPECT_EQ(root.executionDirectory(), layout().directory(alphaID));
    EXPECT_EQ(root.format(), BubbleFormat::mixed);
    EXPECT_EQ(root.sourceFormat(), BubbleFormat::bubble);
    const std::vector<std::string> children = ids(root.children());
    EXPECT_EQ(children.size(), 3u);
    // Siblings by name.
    EXPECT_LT(std::ranges::find(children, "Alpha/Able"), std::ranges::find(children, "Alpha/Beta"));

    EXPECT_EQ(root.skillURL(), layout().skill(alphaID));
    EXPECT_EQ(root.runScriptURL(), layout().runScript(alphaID));
    const Bubble beta = *tree.bubble(BubbleID("Alpha/Beta"));
    EXPECT_EQ(beta.uuid(), betaID);
    EXPECT_EQ(beta.skillURL(), alpha / "Beta" / "_说明.md");
    EXPECT_FALSE(beta.runScriptURL());
    EXPECT_EQ(beta.format(), BubbleFormat::obj);
    EXPECT_EQ(tree.bubble(BubbleID("Alpha/Able"))->uuid(), ableID);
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

TEST_F(FolderScannerTest, FoldersWithoutAReadableOrUniqueIdentityAreLeftOutWithAWarning) {
    const base::Uuid shared = marked(library() / "Original");
    marked(library() / "Original" / "Child");
    marked(library() / "Copy", shared);
    marked(library() / "Copy" / "Inside");
    // A marker that is a FIFO is refused without waiting for a writer.
    fs::create_directories(library() / "Fifo");
    ASSERT_EQ(::mkfifo((library() / "Fifo" / ".velto-id").c_str(), 0600), 0);
    writeFile(library() / "Garbled" / ".velto-id", "not a uuid");
    // A settings folder of the older layout without a marker: no identity yet.
    fs::create_directories(library() / "Unmigrated" / ".bubble");
    const base::Uuid kept = marked(library() / "Zed");

    const LibraryTree tree = scanner().readTree();

    // Exactly one of the two folders keeps the shared identity, with its subtree.
    const std::vector<std::string> roots = ids(tree.roots());
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[1], "Zed");
    const std::string owner = roots[0];
    ASSERT_TRUE(owner == "Copy" || owner == "Original") << owner;
    const std::string other = owner == "Copy" ? "Original" : "Copy";
    EXPECT_EQ(tree.bubble(BubbleID(owner))->uuid(), shared);
    EXPECT_EQ(tree.bubble(BubbleID(owner))->children().size(), 1u);
    EXPECT_EQ(tree.bubble(kept)->id(), BubbleID("Zed"));
    EXPECT_EQ(tree.count(), 3u);

    std::vector<fs::path> warned;
    for (const LibraryWarning& warning : tree.warnings())
        warned.push_back(warning.url);
    std::ranges::sort(warned);
    std::vector<fs::path> expected{library() / other, library() / "Fifo", library() / "Garbled",
                                   library() / "Unmigrated"};
    std::ranges::sort(expected);
    EXPECT_EQ(warned, expected);
    for (const LibraryWarning& warning : tree.warnings()) {
        if (warning.url == library() / other) {
            EXPECT_EQ(warning.reason, "「" + other + "」与另一个 Bubble 身份重复，暂未显示：" +
                                          (library() / owner).string());
        } else {
            EXPECT_TRUE(warning.reason.starts_with("设置无效 " + warning.url.string() + "："))
                << warning.reason;
        }
    }
}

TEST_F(FolderScannerTest, PlainFoldersAreSearchedDownToTheTransparentDepth) {
    const fs::path top = library() / "Top";
    marked(top);
    const fs::path deep = top / "one" / "two" / "🔴 Deep";
    writeFile(deep / "_说明.md", "deep");
    marked(deep);

    EXPECT_EQ(allIDs(scanner(2).readTree()),
              (std::vector<std::string>{"Top", "Top/one/two/🔴 Deep"}));
    EXPECT_EQ(allIDs(scanner(1).readTree()), (std::vector<std::string>{"Top"}));
    EXPECT_EQ(scanner(-4).maxTransparentDepth(), 0);
    EXPECT_EQ(allIDs(scanner(-4).readTree()), (std::vector<std::string>{"Top"}));
}

TEST_F(FolderScannerTest, TheRootIsResolvedAndMustBeAFolder) {
    marked(library() / "Alpha");
    fs::create_directory_symlink(library(), dir_ / "Through");
    const auto environment = storage::StorageEnvironment::system(files_);
    const auto make = [&](const fs::path& root) {
        return FolderScanner(root, 3, nullptr, {},
                             BubbleStorage::open(layout(), storage::AtomicFile(environment),
                                                 std::make_shared<NoIntegrity>()),
                             std::make_shared<StoreCounters>(), environment);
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

}  // namespace scannertests
}  // namespace
}  // namespace velto::core
