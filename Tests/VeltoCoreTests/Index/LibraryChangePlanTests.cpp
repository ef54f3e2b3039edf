#include "VeltoCore/Index/LibraryChangePlan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "VeltoCoreTests/Index/IndexTestSupport.hpp"

namespace velto::core::plantests {
namespace {

namespace fs = std::filesystem;
using indextest::bubbleAt;

const fs::path kRoot = "/lib";
const fs::path kStore = "/support/pkg/bubbles";
const fs::path kLibraries = "/support/pkg/libraries";
const base::Uuid kUuidB = *base::Uuid::parse("6F1E3C1A-1B2C-4D5E-8F90-0A1B2C3D4E5F");
const base::Uuid kUuidOther = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");

// B below the root, with a plain folder F and a Bubble C in it; D a second root.
LibraryTree sampleTree() {
    Bubble c = bubbleAt(kRoot, {.id = "B/C"});
    Bubble b = bubbleAt(kRoot, {.id = "B", .children = {c}, .uuid = kUuidB});
    Bubble d = bubbleAt(kRoot, {.id = "D"});
    return indextest::treeOf(kRoot, {b, d});
}

class Checker : public OwnWriteChecking {
public:
    explicit Checker(std::function<bool(const LibraryFileEvent&)> own = {})
        : own_(std::move(own)) {}
    bool isOwnWrite(const LibraryFileEvent& event, const LibraryTree* tree) const override {
        asked.push_back(event.url.native());
        trees.push_back(tree);
        return own_ && own_(event);
    }
    mutable std::vector<std::string> asked;
    mutable std::vector<const LibraryTree*> trees;

private:
    std::function<bool(const LibraryFileEvent&)> own_;
};

LibraryFileEvent file(const fs::path& url, bool structure = false) {
    return LibraryFileEvent(url, false, false, structure);
}
LibraryFileEvent folder(const fs::path& url, bool structure = true) {
    return LibraryFileEvent(url, true, false, structure);
}
LibraryFileEvent fullScan(const fs::path& url) {
    return LibraryFileEvent(url, false, true, false);
}

LibraryChangePlan plan(const std::vector<LibraryFileEvent>& events,
                       const Checker& checker = Checker()) {
    static const LibraryTree tree = sampleTree();
    return LibraryChangePlan(events, tree, {kStore, kLibraries}, checker);
}

std::vector<std::string> ids(const std::unordered_set<BubbleID>& set) {
    std::vector<std::string> out;
    for (const BubbleID& id : set)
        out.push_back(id.rawValue());
    std::sort(out.begin(), out.end());
    return out;
}
std::vector<std::string> folders(const std::set<fs::path>& set) {
    std::vector<std::string> out;
    for (const fs::path& p : set)
        out.push_back(p.native());
    return out;
}

TEST(LibraryChangePlanTest, EmptyBatchGivesEmptyPlan) {
    LibraryChangePlan p = plan({});
    EXPECT_TRUE(p.empty());
}

struct Case {
    const char* what;
    LibraryFileEvent event;
    bool fullScan = false;
    std::vector<std::string> subtrees = {};
    std::vector<std::string> metadata = {};
    std::vector<std::string> content = {};
    bool rootChanged = false;
};

TEST(LibraryChangePlanTest, ClassifiesOneEvent) {
    const std::string store = kStore.native();
    const std::string b = store + "/" + kUuidB.lowercaseString();
    const std::vector<Case> cases = {
        {"text file in B", file(kRoot / "B/notes.txt"), false, {}, {}, {"B"}},
        {"text file in C", file(kRoot / "B/C/x.md", false), false, {}, {}, {"B/C"}},
        {"text file in the root", file(kRoot / "notes.txt")},
        {"created file in B is still content",
         file(kRoot / "B/new.txt", true),
         false,
         {},
         {},
         {"B"}},
        {"folder created in B", folder(kRoot / "B/New"), false, {"/lib/B"}},
        {"folder created in a plain folder of B", folder(kRoot / "B/F/New"), false, {"/lib/B"}},
        {"new top-level folder", folder(kRoot / "N"), false, {"/lib/N"}},
        {"folder deep in a new top-level folder", folder(kRoot / "N/x/y"), false, {"/lib/N"}},
        {"folder without structure change is content",
         folder(kRoot / "B/F", false),
         false,
         {},
         {},
         {"B"}},
        {"meta.json of B", file(kRoot / "B/meta.json"), false, {"/lib/B"}},
        {"marker of B", file(kRoot / "B/.velto-id"), false, {"/lib/B"}},
        {"run script of C", file(kRoot / "B/C/run.sh"), false, {"/lib/B/C"}},
        {"description of B", file(kRoot / "B/_说明.md"), false, {"/lib/B"}},
        {"meta.json in B's record folder", file(kRoot / "B/.bubble/meta.json"), false, {"/lib/B"}},
        {"other file in B's record folder",
         file(kRoot / "B/.bubble/notes.txt"),
         false,
         {},
         {},
         {"B"}},
        {"meta.json in the root", file(kRoot / "meta.json")},
        {"meta.json in a new folder", file(kRoot / "N/meta.json"), false, {"/lib/N"}},
        {"folder named meta.json", folder(kRoot / "B/F/meta.json", false), false, {"/lib/B"}},
        {"inside the library's .velto", folder(kRoot / ".velto/trash/x")},
        {".DS_Store in B", file(kRoot / "B/.DS_Store")},
        {"staging file in B", file(kRoot / "B/.velto-6F1E3C1A-1B2C-4D5E-8F90-0A1B2C3D4E5F.tmp")},
        {"below a hidden folder of B", file(kRoot / "B/.git/config")},
        {"hidden file in B", file(kRoot / "B/.hidden")},
        {"skill.md of B in the store", file(b + "/skill.md"), false, {}, {"B"}},
        {"skill.md of B, upper-case folder",
         file(store + "/" + kUuidB.uuidString() + "/skill.md"),
         false,
         {},
         {"B"}},
        {"meta.json of an unknown UUID",
         file(store + "/" + kUuidOther.lowercaseString() + "/meta.json")},
        {"meta.json in a folder that is no UUID", file(store + "/abc/meta.json")},
        {"other file in B's store folder", file(b + "/origin.json")},
        {"library settings",
         file(kLibraries / "0123456789abcdef/library.json"),
         false,
         {},
         {},
         {},
         true},
        {"library settings deeper",
         file(kLibraries / "a/b/c/library.json"),
         false,
         {},
         {},
         {},
         true},
        {"library.json in the store root folder",
         file(kStore / "library.json"),
         false,
         {},
         {},
         {},
         true},
        {"the store root itself", folder(kStore)},
        {"the library root itself", folder(kRoot)},
        {"outside everything", file("/elsewhere/meta.json")},
        {"full scan in the root", fullScan(kRoot), true},
        {"full scan in .velto", fullScan(kRoot / ".velto/x"), true},
        {"full scan in a hidden folder", fullScan(kRoot / "B/.git"), true},
        {"full scan in the store", fullScan(kStore), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibraryChangePlan p = plan({c.event});
        EXPECT_EQ(p.fullScan, c.fullScan);
        EXPECT_EQ(folders(p.subtrees), c.subtrees);
        EXPECT_EQ(ids(p.metadata), c.metadata);
        EXPECT_EQ(ids(p.contentChanged), c.content);
        EXPECT_EQ(p.rootChanged, c.rootChanged);
    }
}

TEST(LibraryChangePlanTest, AsksTheCheckerOncePerEventInOrderAndSkipsOwnWrites) {
    Checker checker([](const LibraryFileEvent& event) {
        return event.url.filename() == "mine.txt" || event.url.filename() == "full";
    });
    LibraryChangePlan p =
        plan({fullScan(kRoot / "full"), file(kRoot / ".velto/x"), file(kRoot / "B/mine.txt"),
              file(kRoot / "B/C/theirs.txt"), folder(kRoot / "B/.git")},
             checker);
    EXPECT_EQ(checker.asked,
              (std::vector<std::string>{"/lib/full", "/lib/.velto/x", "/lib/B/mine.txt",
                                        "/lib/B/C/theirs.txt", "/lib/B/.git"}));
    for (const LibraryTree* tree : checker.trees) {
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->rootURL(), kRoot);
    }
    // The own write asked for a full scan too, and still counts for nothing.
    EXPECT_FALSE(p.fullScan);
    EXPECT_EQ(ids(p.contentChanged), (std::vector<std::string>{"B/C"}));
}

TEST(LibraryChangePlanTest, FullScanDoesNotStopTheRest) {
    LibraryChangePlan p = plan({fullScan(kRoot / ".velto"), folder(kRoot / "B/New"),
                                file(kLibraries / "k/library.json"), file(kRoot / "D/x.txt")});
    EXPECT_TRUE(p.fullScan);
    EXPECT_EQ(folders(p.subtrees), (std::vector<std::string>{"/lib/B"}));
    EXPECT_TRUE(p.rootChanged);
    EXPECT_EQ(ids(p.contentChanged), (std::vector<std::string>{"D"}));
}

TEST(LibraryChangePlanTest, RepeatedEventsGiveOneEntry) {
    LibraryChangePlan p =
        plan({file(kRoot / "B/a.txt"), file(kRoot / "B/b.txt"), file(kRoot / "B/a.txt"),
              folder(kRoot / "B/X"), folder(kRoot / "B/Y"), file(kRoot / "B/meta.json"),
              file(kStore / kUuidB.lowercaseString() / "meta.json"),
              file(kStore / kUuidB.lowercaseString() / "run.sh")});
    EXPECT_EQ(ids(p.contentChanged), (std::vector<std::string>{"B"}));
    EXPECT_EQ(folders(p.subtrees), (std::vector<std::string>{"/lib/B"}));
    EXPECT_EQ(ids(p.metadata), (std::vector<std::string>{"B"}));
}

TEST(LibraryChangePlanTest, NamesThatAreNotUtf8AreClassifiedWithoutFailing) {
    LibraryChangePlan p = plan({file(kRoot / "B/\xff\xfe.txt"), folder(kRoot / "\xff")});
    EXPECT_FALSE(p.fullScan);
}

}  // namespace
}  // namespace velto::core::plantests
