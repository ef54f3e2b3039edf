#include "VeltoCore/Index/LibraryDelta.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeltoCoreTests/Index/IndexTestSupport.hpp"

namespace velto::core::deltatests {
namespace {

namespace fs = std::filesystem;
using indextest::BubbleSpec;

const fs::path kRoot = "/lib";
const base::Uuid kA = *base::Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001");
const base::Uuid kB = *base::Uuid::parse("AAAAAAAA-0000-4000-8000-000000000002");
const base::Uuid kC = *base::Uuid::parse("AAAAAAAA-0000-4000-8000-000000000003");

Bubble at(BubbleSpec spec) {
    return indextest::bubbleAt(kRoot, std::move(spec));
}
LibraryTree tree(std::vector<Bubble> roots) {
    return indextest::treeOf(kRoot, std::move(roots));
}

std::vector<std::string> raw(const std::vector<BubbleID>& ids) {
    std::vector<std::string> out;
    for (const BubbleID& id : ids)
        out.push_back(id.rawValue());
    return out;
}

using Ids = std::vector<std::string>;

struct Expected {
    Ids inserted = {};
    Ids removed = {};
    Ids renamed = {};
    Ids moved = {};
    Ids metaChanged = {};
    bool rootOrderChanged = false;
};

void expectDelta(const LibraryDelta& delta, const Expected& expected) {
    EXPECT_EQ(raw(delta.inserted()), expected.inserted);
    EXPECT_EQ(raw(delta.removed()), expected.removed);
    EXPECT_EQ(raw(delta.renamed()), expected.renamed);
    EXPECT_EQ(raw(delta.moved()), expected.moved);
    EXPECT_EQ(raw(delta.metaChanged()), expected.metaChanged);
    EXPECT_EQ(delta.rootOrderChanged(), expected.rootOrderChanged);
}

// P (uuid A) holding X (uuid B) holding Y; Q (uuid C) beside it.
LibraryTree base() {
    Bubble y = at({.id = "P/X/Y"});
    Bubble x = at({.id = "P/X", .children = {y}, .uuid = kB});
    Bubble p = at({.id = "P", .children = {x}, .uuid = kA});
    Bubble q = at({.id = "Q", .uuid = kC});
    return tree({p, q});
}

TEST(LibraryDeltaTest, FirstPublicationInsertsEverythingInOrder) {
    LibraryTree t = base();
    LibraryDelta delta(nullptr, t);
    expectDelta(delta, {.inserted = {"P", "P/X", "P/X/Y", "Q"}, .rootOrderChanged = true});
    EXPECT_EQ(delta.tree(), t);

    LibraryDelta empty(nullptr, tree({}));
    expectDelta(empty, {});
}

TEST(LibraryDeltaTest, EqualTreesGiveNothing) {
    LibraryTree t = base();
    expectDelta(LibraryDelta(&t, t), {});
    // Equal but not shared: every Bubble is compared, and none differs.
    LibraryTree u = base();
    expectDelta(LibraryDelta(&t, u), {});
}

TEST(LibraryDeltaTest, RenameOfABubbleWithIdentity) {
    LibraryTree before = base();
    Bubble y = at({.id = "P/Z/Y"});
    Bubble z = at({.id = "P/Z", .children = {y}, .uuid = kB});
    Bubble p = at({.id = "P", .children = {z}, .uuid = kA});
    LibraryTree after = tree({p, before.roots()[1]});
    expectDelta(LibraryDelta(&before, after), {.inserted = {"P/Z", "P/Z/Y"},
                                               .removed = {"P/X", "P/X/Y"},
                                               .renamed = {"P/Z"},
                                               .moved = {"P/Z"},
                                               // Its own child's id changed with it.
                                               .metaChanged = {"P", "P/Z"}});
}

TEST(LibraryDeltaTest, RenameOfABubbleWithoutIdentity) {
    Bubble x = at({.id = "P/X"});
    LibraryTree before = tree({at({.id = "P", .children = {x}})});
    Bubble z = at({.id = "P/Z"});
    LibraryTree after = tree({at({.id = "P", .children = {z}})});
    expectDelta(LibraryDelta(&before, after),
                {.inserted = {"P/Z"}, .removed = {"P/X"}, .metaChanged = {"P"}});
}

TEST(LibraryDeltaTest, MoveUnderAnotherParent) {
    LibraryTree before = base();
    Bubble y = at({.id = "Q/X/Y"});
    Bubble x = at({.id = "Q/X", .children = {y}, .uuid = kB});
    LibraryTree after =
        tree({at({.id = "P", .uuid = kA}), at({.id = "Q", .children = {x}, .uuid = kC})});
    expectDelta(LibraryDelta(&before, after), {.inserted = {"Q/X", "Q/X/Y"},
                                               .removed = {"P/X", "P/X/Y"},
                                               .moved = {"Q/X"},
                                               .metaChanged = {"P", "Q", "Q/X"}});
}

TEST(LibraryDeltaTest, OnlyTheMetaRecordOfOneBubble) {
    LibraryTree before = base();
    BubbleMeta meta;
    meta.icon = "star";
    Bubble y = at({.id = "P/X/Y", .meta = meta});
    LibraryTree after = before.replacing({{BubbleID("P/X/Y"), y}}, {}, std::nullopt, std::nullopt);
    expectDelta(LibraryDelta(&before, after), {.metaChanged = {"P/X/Y"}});
}

TEST(LibraryDeltaTest, SwappedRootsChangeOnlyTheRootOrder) {
    LibraryTree before = base();
    LibraryTree after = tree({before.roots()[1], before.roots()[0]});
    expectDelta(LibraryDelta(&before, after), {.rootOrderChanged = true});
}

TEST(LibraryDeltaTest, IdentityThatAppearsIsFoundById) {
    LibraryTree before = tree({at({.id = "P"})});
    LibraryTree after = tree({at({.id = "P", .uuid = kA})});
    expectDelta(LibraryDelta(&before, after), {.metaChanged = {"P"}});
}

TEST(LibraryDeltaTest, FieldsThatDoNotCount) {
    Bubble p = at({.id = "P", .uuid = kA});
    LibraryTree before = tree({p});
    // Another folder URL, source format and depth, everything else the same.
    Bubble q(p.id(), p.name(), p.folderName(), "/elsewhere/P", p.format(), p.meta(), std::nullopt,
             std::nullopt, 7, std::nullopt, {}, false, kA, std::nullopt, BubbleFormat::obj);
    LibraryTree after = tree({q});
    expectDelta(LibraryDelta(&before, after), {});
}

TEST(LibraryDeltaTest, EachComparedFieldCounts) {
    Bubble p = at({.id = "P", .uuid = kA});
    LibraryTree before = tree({p});
    BubbleMeta meta;
    meta.extra["custom"] = JSONValue::string("x");
    struct Case {
        const char* what;
        Bubble bubble;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"display name", at({.id = "P", .uuid = kA, .name = "Other"}), {.renamed = {"P"}}},
        {"format",
         at({.id = "P", .uuid = kA, .format = BubbleFormat::obj}),
         {.metaChanged = {"P"}}},
        {"unknown meta key", at({.id = "P", .uuid = kA, .meta = meta}), {.metaChanged = {"P"}}},
        {"hidden", at({.id = "P", .uuid = kA, .hidden = true}), {.metaChanged = {"P"}}},
        {"uuid gone", at({.id = "P"}), {.metaChanged = {"P"}}},
        {"parent", at({.id = "P", .uuid = kA, .parent = "R"}), {.moved = {"P"}}},
        {"run script",
         Bubble(p.id(), p.name(), p.folderName(), p.url(), p.format(), p.meta(), std::nullopt,
                fs::path("/lib/P/run.sh"), 0, std::nullopt, {}, false, kA),
         {.metaChanged = {"P"}}},
        {"execution folder",
         Bubble(p.id(), p.name(), p.folderName(), p.url(), p.format(), p.meta(), std::nullopt,
                std::nullopt, 0, std::nullopt, {}, false, kA, fs::path("/work")),
         {.metaChanged = {"P"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibraryTree after = tree({c.bubble});
        expectDelta(LibraryDelta(&before, after), c.expected);
    }
}

TEST(LibraryDeltaTest, ChildOrderChangePutsTheParentInMetaChanged) {
    Bubble a = at({.id = "P/a"});
    Bubble b = at({.id = "P/b"});
    LibraryTree before = tree({at({.id = "P", .children = {a, b}})});
    LibraryTree after = tree({at({.id = "P", .children = {b, a}})});
    expectDelta(LibraryDelta(&before, after), {.metaChanged = {"P"}});
}

TEST(LibraryDeltaTest, HiddenStateFlowingDownChangesEveryDescendant) {
    Bubble y = at({.id = "P/X/Y"});
    Bubble x = at({.id = "P/X", .children = {y}});
    LibraryTree before = tree({at({.id = "P", .children = {x}})});
    Bubble y2 = at({.id = "P/X/Y", .hidden = true});
    Bubble x2 = at({.id = "P/X", .children = {y2}, .hidden = true});
    BubbleMeta hidden;
    hidden.hidden = true;
    LibraryTree after = tree({at({.id = "P", .children = {x2}, .meta = hidden, .hidden = true})});
    expectDelta(LibraryDelta(&before, after), {.metaChanged = {"P", "P/X", "P/X/Y"}});
}

// Copied folders that repeat an identity: an unchanged copy is paired with itself, not
// with the Bubble that won the UUID look-up.
TEST(LibraryDeltaTest, RepeatedIdentityDoesNotReportUnchangedCopies) {
    Bubble original = at({.id = "A", .uuid = kA});
    Bubble copy = at({.id = "A copy", .uuid = kA});
    LibraryTree before = tree({original, copy, at({.id = "N"})});
    LibraryTree after = tree({original, copy, at({.id = "N", .name = "Renamed"})});
    ASSERT_TRUE(before.repeatsKeys());
    expectDelta(LibraryDelta(&before, after), {.renamed = {"N"}});
    expectDelta(LibraryDelta(&before, before), {});
}

// A change deep in a derived tree is found however the two trees share their nodes.
TEST(LibraryDeltaTest, DerivedTreesAgreeWithUnsharedOnes) {
    std::vector<Bubble> roots;
    for (int r = 0; r < 5; ++r) {
        std::vector<Bubble> kids;
        for (int k = 0; k < 5; ++k) {
            std::string id = "r" + std::to_string(r) + "/k" + std::to_string(k);
            kids.push_back(at({.id = id}));
        }
        roots.push_back(at({.id = "r" + std::to_string(r), .children = kids}));
    }
    LibraryTree before = tree(roots);
    BubbleMeta meta;
    meta.color = "red";
    Bubble changed = at({.id = "r2/k3", .meta = meta});
    Bubble added = at({.id = "r4/new"});
    LibraryTree after =
        before.replacing({{BubbleID("r2/k3"), changed}, {BubbleID("r4/new"), added}},
                         {BubbleID("r0/k1")}, std::nullopt, std::nullopt);
    LibraryDelta shared(&before, after);
    LibraryTree copy = LibraryTree::decode(after.encoded());
    LibraryDelta unshared(&before, copy);
    expectDelta(
        shared,
        {.inserted = {"r4/new"}, .removed = {"r0/k1"}, .metaChanged = {"r0", "r2/k3", "r4"}});
    EXPECT_EQ(raw(shared.inserted()), raw(unshared.inserted()));
    EXPECT_EQ(raw(shared.removed()), raw(unshared.removed()));
    EXPECT_EQ(raw(shared.metaChanged()), raw(unshared.metaChanged()));
}

}  // namespace
}  // namespace velto::core::deltatests
