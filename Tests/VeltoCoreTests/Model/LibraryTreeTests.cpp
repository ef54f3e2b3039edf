#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <string>

#include "VeltoCoreTests/Model/ModelTestSupport.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using modeltest::bubbleAt;
using modeltest::kLibraryRoot;

const LibraryTree::Date kPast{std::chrono::microseconds(1'600'000'000'123'456)};

LibraryTree treeOf(std::vector<Bubble> roots) {
    return LibraryTree(kLibraryRoot, std::move(roots), kPast, {});
}

std::vector<std::string> ids(const std::vector<Bubble>& bubbles) {
    std::vector<std::string> out;
    for (const Bubble& bubble : bubbles)
        out.push_back(bubble.id().rawValue());
    return out;
}

BubbleMeta metaFrom(const std::string& json) {
    return BubbleMeta::decode(json);
}

// A + (A/A1, A/A2), B + (B/B1)
LibraryTree sampleTree() {
    return treeOf(
        {bubbleAt("A", {bubbleAt("A/A1"), bubbleAt("A/A2")}), bubbleAt("B", {bubbleAt("B/B1")})});
}

TEST(LibraryTree, EmptyTreeAnswersNothing) {
    LibraryTree tree = treeOf({});
    EXPECT_EQ(tree.count(), 0u);
    EXPECT_TRUE(tree.allBubbles().empty());
    EXPECT_FALSE(tree.bubble(BubbleID("A")).has_value());
    EXPECT_FALSE(tree.bubble(base::Uuid::random()).has_value());
    EXPECT_FALSE(tree.bubbleForSession(base::Uuid::random()).has_value());
    EXPECT_FALSE(tree.parent(BubbleID("A")).has_value());
    EXPECT_FALSE(tree.containing(kLibraryRoot / "A").has_value());
    EXPECT_TRUE(tree.contextChildren(BubbleID("A"), 10).empty());
}

TEST(LibraryTree, FlattensDepthFirstWithSiblingsFromLastToFirst) {
    LibraryTree tree = sampleTree();
    EXPECT_EQ(ids(tree.allBubbles()), (std::vector<std::string>{"B", "B/B1", "A", "A/A2", "A/A1"}));
    EXPECT_EQ(tree.count(), 5u);
}

TEST(LibraryTree, DuplicateIdentitiesResolveByFlattenedOrder) {
    base::Uuid shared = base::Uuid::random();
    base::Uuid session = base::Uuid::random();
    BubbleMeta lower = metaFrom(R"({"sessionID":")" + session.lowercaseString() + R"("})");
    BubbleMeta upper = metaFrom(R"({"sessionID":")" + session.uuidString() + R"("})");
    auto with = [&](const std::string& id, const BubbleMeta& meta) {
        return Bubble(BubbleID(id), id, id, kLibraryRoot / id, BubbleFormat::bubble, meta,
                      std::nullopt, std::nullopt, 0, std::nullopt, {}, false, shared);
    };
    // Flattened order: second, first.
    LibraryTree tree = treeOf({with("first", lower), with("second", upper)});
    EXPECT_EQ(tree.bubble(shared)->id().rawValue(), "first") << "later in allBubbles wins";
    EXPECT_EQ(tree.bubbleForSession(session)->id().rawValue(), "second")
        << "earlier in allBubbles wins";
}

TEST(LibraryTree, SessionIdsThatAreNoUUIDStringsAreNotIndexed) {
    base::Uuid session = base::Uuid::random();
    LibraryTree tree = treeOf({
        bubbleAt("n", {}, metaFrom(R"({"sessionID":12})")),
        bubbleAt("t", {}, metaFrom(R"({"sessionID":"not-a-uuid"})")),
        bubbleAt("u", {}, metaFrom(R"({"sessionID":")" + session.uuidString() + R"("})")),
    });
    EXPECT_EQ(tree.bubbleForSession(session)->id().rawValue(), "u");
    EXPECT_EQ(tree.allBubbles().size(), 3u);
}

TEST(LibraryTree, ContainingFindsTheInnermostBubble) {
    LibraryTree tree = treeOf({bubbleAt("A", {bubbleAt("A/plain/B")})});
    struct Case {
        fs::path url;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {kLibraryRoot, std::nullopt},
        {"/elsewhere/A/file.md", std::nullopt},
        {"/library-other/A", std::nullopt},
        {kLibraryRoot / "A", "A"},
        {kLibraryRoot / "A/x/y/file.md", "A"},
        {kLibraryRoot / "A/plain/file.md", "A"},
        {kLibraryRoot / "A/plain/B/file.md", "A/plain/B"},
        {kLibraryRoot / "loose.md", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<Bubble> found = tree.containing(c.url);
        std::optional<std::string> id;
        if (found) id = found->id().rawValue();
        EXPECT_EQ(id, c.expected) << c.url;
    }
}

TEST(LibraryTree, ParentOfARootIsNothing) {
    LibraryTree tree = sampleTree();
    EXPECT_FALSE(tree.parent(BubbleID("A")).has_value());
    EXPECT_EQ(tree.parent(BubbleID("A/A2"))->id().rawValue(), "A");
    EXPECT_FALSE(tree.parent(BubbleID("nope")).has_value());
}

TEST(LibraryTree, ContextChildrenOfTheHistoryBubble) {
    std::vector<Bubble> children;
    for (int i = 0; i < 30; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "H/c%02d", i);
        std::string meta =
            i < 25 ? R"({"sessionCreatedAt":"2026-01-)" + std::to_string(10 + i % 20) + R"("})"
                   : (i == 25 ? R"({"sessionCreatedAt":5})" : "{}");
        children.push_back(bubbleAt(id, {}, metaFrom(meta)));
    }
    LibraryTree tree = treeOf({bubbleAt("H", children, metaFrom(R"({"builtin":"history"})")),
                               bubbleAt("P", {bubbleAt("P/x"), bubbleAt("P/y"), bubbleAt("P/z")})});
    std::vector<Bubble> context = tree.contextChildren(BubbleID("H"), 100);
    ASSERT_EQ(context.size(), 20u);
    // Stamps 2026-01-29 (c19), -28 (c18), ... ; equal stamps (c05 and c25? no) by greater id.
    EXPECT_EQ(context[0].id().rawValue(), "H/c19");
    EXPECT_EQ(context[1].id().rawValue(), "H/c18");
    // c20..c24 repeat stamps 10..14 of c00..c04: the greater id comes first.
    std::vector<std::string> order = ids(context);
    auto at = [&](const std::string& id) {
        return std::find(order.begin(), order.end(), id) - order.begin();
    };
    EXPECT_LT(at("H/c24"), at("H/c04"));

    std::vector<Bubble> all = tree.contextChildren(BubbleID("H"), LLONG_MAX);
    EXPECT_EQ(all.size(), 20u);
    // With a small history the unstamped ones come last, greater ids first.
    LibraryTree small = treeOf(
        {bubbleAt("H",
                  {bubbleAt("H/a", {}, metaFrom(R"({"sessionCreatedAt":"1"})")), bubbleAt("H/b"),
                   bubbleAt("H/c"), bubbleAt("H/d", {}, metaFrom(R"({"sessionCreatedAt":"2"})"))},
                  metaFrom(R"({"builtin":"history"})"))});
    EXPECT_EQ(ids(small.contextChildren(BubbleID("H"), 10)),
              (std::vector<std::string>{"H/d", "H/a", "H/c", "H/b"}));

    EXPECT_TRUE(tree.contextChildren(BubbleID("H"), -1).empty());
    EXPECT_EQ(ids(tree.contextChildren(BubbleID("P"), 2)),
              (std::vector<std::string>{"P/x", "P/y"}));
    EXPECT_EQ(tree.contextChildren(BubbleID("P"), 50).size(), 3u);
}

TEST(LibraryTree, SortedPutsListedNamesFirstThenLocalizedOrder) {
    std::vector<Bubble> siblings = {bubbleAt("Bubble 10"), bubbleAt("a"), bubbleAt("Bubble 2"),
                                    bubbleAt("b"), bubbleAt("c")};
    EXPECT_EQ(ids(LibraryTree::sorted(siblings, {"b", "a", "b"})),
              (std::vector<std::string>{"b", "a", "Bubble 2", "Bubble 10", "c"}));
    EXPECT_EQ(ids(LibraryTree::sorted(siblings, {})),
              (std::vector<std::string>{"a", "b", "Bubble 2", "Bubble 10", "c"}));
    // Equal folder names under different plain folders: the smaller id first.
    std::vector<Bubble> same = {bubbleAt("P/y/x", {}, {}, BubbleFormat::bubble, false, "P"),
                                bubbleAt("P/a/x", {}, {}, BubbleFormat::bubble, false, "P")};
    EXPECT_EQ(ids(LibraryTree::sorted(same, {})), (std::vector<std::string>{"P/a/x", "P/y/x"}));
}

TEST(LibraryTree, ReplacingNothingKeepsRootsAndRenewsTheTime) {
    LibraryTree tree = sampleTree();
    LibraryTree next = tree.replacing({}, {}, std::nullopt, std::nullopt);
    EXPECT_EQ(next.roots().size(), 2u);
    EXPECT_TRUE(next.roots()[0].sameNode(tree.roots()[0]));
    EXPECT_EQ(next.warnings(), tree.warnings());
    EXPECT_NE(next.generatedAt(), tree.generatedAt());
    EXPECT_NE(next, tree);
    EXPECT_EQ(LibraryTree(next.rootURL(), next.roots(), tree.generatedAt(), {}), tree);
}

TEST(LibraryTree, ReplacingCorrectsAnInconsistentHiddenFlag) {
    BubbleMeta hidden = metaFrom(R"({"hidden":true})");
    // The child claims not to be hidden below a hidden parent.
    Bubble wrongChild = bubbleAt("A/c", {bubbleAt("A/c/d")});
    LibraryTree tree = treeOf({bubbleAt("A", {wrongChild}, hidden), bubbleAt("B")});
    LibraryTree next = tree.replacing({}, {}, std::nullopt, std::nullopt);
    EXPECT_TRUE(next.bubble(BubbleID("A/c"))->effectiveHidden());
    EXPECT_TRUE(next.bubble(BubbleID("A/c/d"))->effectiveHidden());
    EXPECT_FALSE(next.roots()[0].sameNode(tree.roots()[0]));
    EXPECT_TRUE(next.roots()[1].sameNode(tree.roots()[1]));
}

TEST(LibraryTree, ReplacingInPlaceWithAHiddenBubbleHidesItsSubtreeAndResorts) {
    LibraryTree tree = treeOf({bubbleAt("P", {bubbleAt("P/a"), bubbleAt("P/b"), bubbleAt("P/c")},
                                        metaFrom(R"({"order":["c","b","a"]})"))});
    Bubble hiddenB = bubbleAt("P/b", {bubbleAt("P/b/x")}, metaFrom(R"({"hidden":true})"));
    LibraryTree next = tree.replacing({{BubbleID("P/b"), hiddenB}}, {}, std::nullopt, std::nullopt);
    EXPECT_EQ(ids(next.bubble(BubbleID("P"))->children()),
              (std::vector<std::string>{"P/c", "P/b", "P/a"}));
    EXPECT_TRUE(next.bubble(BubbleID("P/b"))->effectiveHidden());
    EXPECT_TRUE(next.bubble(BubbleID("P/b/x"))->effectiveHidden());
    EXPECT_FALSE(next.bubble(BubbleID("P/a"))->effectiveHidden());
}

TEST(LibraryTree, RemovedAndReplacedIdMovesUnderItsNewParent) {
    LibraryTree tree = treeOf({bubbleAt("A", {bubbleAt("A/x")}), bubbleAt("B")});
    Bubble moved = bubbleAt("A/x", {}, {}, BubbleFormat::bubble, false, "B");
    LibraryTree next =
        tree.replacing({{BubbleID("A/x"), moved}}, {BubbleID("A/x")}, std::nullopt, std::nullopt);
    EXPECT_TRUE(next.bubble(BubbleID("A"))->children().empty());
    EXPECT_EQ(ids(next.bubble(BubbleID("B"))->children()), (std::vector<std::string>{"A/x"}));
}

TEST(LibraryTree, AdditionsUnderAMissingParentAreDropped) {
    LibraryTree tree = sampleTree();
    Bubble orphan = bubbleAt("Z/q");
    Bubble newRoot = bubbleAt("0first");
    Bubble newChild = bubbleAt("A/A0");
    LibraryTree next =
        tree.replacing({{orphan.id(), orphan}, {newRoot.id(), newRoot}, {newChild.id(), newChild}},
                       {BubbleID("not-there")}, std::nullopt, std::nullopt);
    EXPECT_FALSE(next.bubble(BubbleID("Z/q")).has_value());
    EXPECT_EQ(ids(next.roots()), (std::vector<std::string>{"A", "B", "0first"}))
        << "without root settings, new roots follow the existing ones";
    EXPECT_EQ(ids(next.bubble(BubbleID("A"))->children()),
              (std::vector<std::string>{"A/A0", "A/A1", "A/A2"}))
        << "an existing parent's (empty) order list applies";
    EXPECT_EQ(next.count(), 7u);
}

TEST(LibraryTree, RebuiltFormatFollowsTheChildren) {
    Bubble objChild = bubbleAt("O/a", {}, {}, BubbleFormat::obj);
    LibraryTree tree = treeOf({bubbleAt("O", {objChild}, {}, BubbleFormat::obj)});
    LibraryTree same =
        tree.replacing({{BubbleID("O/b"), bubbleAt("O/b", {}, {}, BubbleFormat::obj)}}, {},
                       std::nullopt, std::nullopt);
    EXPECT_EQ(same.bubble(BubbleID("O"))->format(), BubbleFormat::obj);
    LibraryTree mixed =
        tree.replacing({{BubbleID("O/c"), bubbleAt("O/c")}}, {}, std::nullopt, std::nullopt);
    EXPECT_EQ(mixed.bubble(BubbleID("O"))->format(), BubbleFormat::mixed);
    EXPECT_EQ(mixed.bubble(BubbleID("O"))->sourceFormat(), BubbleFormat::obj);
}

TEST(LibraryTree, RootSettingsOrderTheRootsAndWarningsAreReplaced) {
    LibraryTree tree = sampleTree();
    std::vector<LibraryWarning> warnings{LibraryWarning("/library/A", "无法读取")};
    LibraryTree next = tree.replacing({}, {}, metaFrom(R"({"order":["B"]})"), warnings);
    EXPECT_EQ(ids(next.roots()), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(next.warnings(), warnings);
}

TEST(LibraryTree, ReplacingSharesEveryUntouchedSubtree) {
    std::vector<Bubble> roots;
    for (int r = 0; r < 5; ++r) {
        std::vector<Bubble> kids;
        for (int k = 0; k < 5; ++k) {
            std::string id = "r" + std::to_string(r) + "/k" + std::to_string(k);
            kids.push_back(bubbleAt(id, {bubbleAt(id + "/leaf")}));
        }
        roots.push_back(bubbleAt("r" + std::to_string(r), kids));
    }
    LibraryTree tree = treeOf(roots);
    Bubble leaf = bubbleAt("r2/k3/leaf", {}, metaFrom(R"({"icon":"new"})"));
    LibraryTree next = tree.replacing({{leaf.id(), leaf}}, {}, std::nullopt, std::nullopt);
    EXPECT_EQ(next.bubble(leaf.id())->meta().icon, "new");
    for (int r = 0; r < 5; ++r) {
        EXPECT_EQ(next.roots()[r].sameNode(tree.roots()[r]), r != 2) << r;
    }
    const Bubble& r2 = next.roots()[2];
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(r2.children()[k].sameNode(tree.roots()[2].children()[k]), k != 3) << k;
    }
}

// The replacement algorithm written out plainly, visiting every node, to check the
// implementation that skips untouched subtrees.
struct ReferenceReplace {
    const LibraryTree& tree;
    const LibraryTree::Replacements& replacements;
    const LibraryTree::Removals& removing;
    const std::optional<BubbleMeta>& rootSettings;
    std::map<std::string, std::vector<Bubble>> additions;  // by parent id, "" for roots

    static BubbleFormat format(const Bubble& base, const std::vector<Bubble>& kids) {
        if (!base.sourceFormat()) return base.format();
        for (const Bubble& kid : kids) {
            if (kid.format() != *base.sourceFormat()) return BubbleFormat::mixed;
        }
        return *base.sourceFormat();
    }

    std::vector<Bubble> rebuild(const std::vector<Bubble>& nodes,
                                const std::optional<BubbleID>& parent, bool inherited) {
        std::vector<Bubble> result;
        bool flag = false;
        for (const Bubble& node : nodes) {
            if (removing.contains(node.id())) {
                flag = true;
                continue;
            }
            auto it = replacements.find(node.id());
            const Bubble& base = it != replacements.end() ? it->second : node;
            bool hidden = inherited || base.meta().hidden;
            std::vector<Bubble> kids = rebuild(base.children(), base.id(), hidden);
            if (kids == base.children() && hidden == base.effectiveHidden()) {
                result.push_back(base);
            } else {
                BubbleFormat f = format(base, kids);
                result.push_back(base.withChildren(std::move(kids), hidden, f));
            }
            if (it != replacements.end()) flag = true;
        }
        auto added = additions.find(parent ? parent->rawValue() : "");
        if (added != additions.end()) {
            for (const Bubble& b : added->second) {
                bool hidden = inherited || b.meta().hidden;
                std::vector<Bubble> kids = rebuild(b.children(), b.id(), hidden);
                BubbleFormat f = format(b, kids);
                result.push_back(b.withChildren(std::move(kids), hidden, f));
                flag = true;
            }
        }
        std::optional<BubbleMeta> settings;
        if (!parent) {
            settings = rootSettings;
        } else if (auto it = replacements.find(*parent); it != replacements.end()) {
            settings = it->second.meta();
        }
        if (!flag && !settings) return result;
        std::vector<std::string> order;
        if (settings) {
            order = settings->order;
        } else if (std::optional<Bubble> existing = parent ? tree.bubble(*parent) : std::nullopt) {
            order = existing->meta().order;
        } else {
            for (const Bubble& node : nodes)
                order.push_back(node.folderName());
        }
        return LibraryTree::sorted(result, order);
    }

    std::vector<Bubble> run() {
        for (const auto& [id, bubble] : replacements) {
            if (!tree.bubble(id) || removing.contains(id)) {
                additions[bubble.parentID() ? bubble.parentID()->rawValue() : ""].push_back(bubble);
            }
        }
        for (auto& [parent, list] : additions) {
            std::sort(list.begin(), list.end(), [](const Bubble& a, const Bubble& b) {
                return a.id().rawValue() < b.id().rawValue();
            });
        }
        return rebuild(tree.roots(), std::nullopt, false);
    }
};

struct RandomTrees {
    std::mt19937 random;
    int serial = 0;

    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }

    BubbleMeta meta() {
        std::string json = "{";
        if (chance(15)) json += R"("hidden":true,)";
        if (chance(30)) json += R"("order":["n3","n1","x9"],)";
        json += R"("serial":)" + std::to_string(serial++) + "}";
        return BubbleMeta::decode(json);
    }

    Bubble make(const std::string& id, std::optional<std::string> parent, int depthLeft,
                bool inheritedHidden) {
        BubbleMeta m = meta();
        bool hidden = inheritedHidden || m.hidden;
        std::vector<Bubble> kids;
        if (depthLeft > 0) {
            int n = pick(4);
            for (int i = 0; i < n; ++i) {
                std::string name = "n" + std::to_string(pick(6));
                if (chance(10)) name = "plain/" + name;  // a plain folder on the way
                std::string childID = id + "/" + name;
                bool duplicate = false;
                for (const Bubble& k : kids)
                    duplicate = duplicate || k.id().rawValue() == childID;
                if (!duplicate) kids.push_back(make(childID, id, depthLeft - 1, hidden));
            }
        }
        BubbleFormat format = chance(20) ? BubbleFormat::obj : BubbleFormat::bubble;
        bool claimed = chance(5) ? !hidden : hidden;  // now and then an inconsistent flag
        std::size_t slash = id.rfind('/');
        std::string folder = slash == std::string::npos ? id : id.substr(slash + 1);
        int depth = 0;
        for (char c : id)
            depth += c == '/';
        return Bubble(BubbleID(id), folder, folder, kLibraryRoot / id, format, std::move(m),
                      std::nullopt, std::nullopt, depth,
                      parent ? std::optional<BubbleID>(BubbleID(*parent)) : std::nullopt,
                      std::move(kids), claimed);
    }
};

TEST(LibraryTree, ReplacingMatchesThePlainAlgorithmOnRandomTrees) {
    RandomTrees gen{std::mt19937(20261217)};
    for (int round = 0; round < 300; ++round) {
        std::vector<Bubble> roots;
        int n = 1 + gen.pick(4);
        for (int i = 0; i < n; ++i) {
            std::string id = "n" + std::to_string(i);
            roots.push_back(gen.make(id, std::nullopt, 3, false));
        }
        LibraryTree tree = treeOf(roots);
        const std::vector<Bubble>& all = tree.allBubbles();
        LibraryTree::Replacements replacements;
        LibraryTree::Removals removing;
        int changes = 1 + gen.pick(3);
        for (int c = 0; c < changes; ++c) {
            const Bubble& target = all[gen.pick(static_cast<int>(all.size()))];
            int what = gen.pick(4);
            if (what == 0) {
                removing.insert(target.id());
            } else if (what == 1) {
                std::optional<std::string> parent;
                if (target.parentID()) parent = target.parentID()->rawValue();
                Bubble fresh = gen.make(target.id().rawValue(), parent, 1, false);
                replacements.insert_or_assign(target.id(), fresh);
            } else if (what == 2) {
                std::string id = target.id().rawValue() + "/new" + std::to_string(gen.pick(3));
                replacements.insert_or_assign(BubbleID(id),
                                              gen.make(id, target.id().rawValue(), 1, false));
            } else {
                std::string id = "root" + std::to_string(gen.pick(3));
                replacements.insert_or_assign(BubbleID(id), gen.make(id, std::nullopt, 1, false));
                if (gen.chance(30)) removing.insert(BubbleID(id));
            }
        }
        std::optional<BubbleMeta> rootSettings;
        if (gen.chance(30)) rootSettings = BubbleMeta::decode(R"({"order":["n2","root1"]})");

        ReferenceReplace reference{tree, replacements, removing, rootSettings, {}};
        std::vector<Bubble> expected = reference.run();
        LibraryTree next = tree.replacing(replacements, removing, rootSettings, std::nullopt);
        ASSERT_EQ(next.roots(), expected) << "round " << round;
        EXPECT_EQ(next.count(), LibraryTree(kLibraryRoot, expected, kPast, {}).allBubbles().size());
    }
}

TEST(LibraryTree, JSONCacheFormRoundTrips) {
    base::Uuid uuid = base::Uuid::random();
    Bubble child(BubbleID("A/中 文"), "中 文", "中 文", kLibraryRoot / "A/中 文", BubbleFormat::obj,
                 metaFrom(R"({"x":[0.1,null]})"), std::nullopt, std::nullopt, 1, BubbleID("A"), {},
                 true);
    Bubble root(BubbleID("A"), "A", "A", kLibraryRoot / "A", BubbleFormat::mixed,
                metaFrom(R"({"order":["中 文"]})"), fs::path("/s/skill.md"), fs::path("/s/run.sh"),
                0, std::nullopt, {child}, false, uuid, fs::path("/s"), BubbleFormat::bubble);
    LibraryTree tree(kLibraryRoot, {root, bubbleAt("B")}, kPast,
                     {LibraryWarning("/library/B/x y", "无法读取 meta.json")});
    std::string text = tree.encoded();
    LibraryTree back = LibraryTree::decode(text);
    EXPECT_EQ(back, tree);
    EXPECT_EQ(back.hash(), tree.hash());
    EXPECT_EQ(back.encoded(), text);
    EXPECT_EQ(back.bubble(uuid)->id().rawValue(), "A");
    EXPECT_EQ(back.count(), 3u);
    EXPECT_NE(text.find(R"("generatedAt":)"), std::string::npos);
    EXPECT_NE(text.find(R"("rootURL":"file:///library/")"), std::string::npos);
}

TEST(LibraryTree, JSONDecodingFailsOnMissingKeysAndHostileNesting) {
    const std::string good = sampleTree().encoded();
    auto without = [&](const std::string& piece) {
        std::string text = good;
        std::size_t at = text.find(piece);
        EXPECT_NE(at, std::string::npos) << piece;
        text.erase(at, piece.size());
        return text;
    };
    const std::string cases[] = {
        without(R"("rootURL":"file:///library/",)"),
        without(R"(,"warnings":[])"),
        R"({"rootURL":"file:///l/","roots":[],"generatedAt":"now","warnings":[]})",
        R"({"rootURL":"file:///l/","roots":[],"generatedAt":1,"warnings":[{"url":"file:///x"}]})",
        R"({"rootURL":"/l","roots":[],"generatedAt":1,"warnings":[]})",
    };
    for (const std::string& text : cases) {
        EXPECT_THROW(LibraryTree::decode(text), base::JsonError) << text;
    }
    EXPECT_NO_THROW(LibraryTree::decode(R"({"rootURL":"file:///l/","roots":[],"generatedAt":1.5,)"
                                        R"("warnings":[],"other":{}})"));

    std::string deep = R"({"rootURL":"file:///l/","roots":)";
    deep.append(100'000, '[');
    deep.append(100'000, ']');
    deep += R"(,"generatedAt":1,"warnings":[]})";
    EXPECT_THROW(LibraryTree::decode(deep), base::JsonError);
}

TEST(TitleText, NormalizesWhiteSpaceRuns) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"  two\n\t words  ", "two words"},
        {"", ""},
        {" \n\t\r\n ", ""},
        {"a", "a"},
        {"\u3000标题\u3000\u00a0二\u2028三 ", "标题 二 三"},
        {"x\u0085y", "x y"},
        {"a \u0301b", "a b"},  // a space with a combining mark is still one space character
        {"中文", "中文"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TitleText::normalized(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace velto::core

namespace velto::core {
namespace {

TEST(LibraryTree, CopiesKeepTheirLookupsAfterTheOriginalIsGone) {
    std::optional<LibraryTree> copy;
    {
        LibraryTree tree = sampleTree();
        ASSERT_TRUE(tree.bubble(BubbleID("A")).has_value());  // lookups built on the original
        copy.emplace(tree);
    }
    EXPECT_EQ(copy->bubble(BubbleID("A"))->id().rawValue(), "A");
    EXPECT_EQ(copy->containing(kLibraryRoot / "B/B1/x.md")->id().rawValue(), "B/B1");
    EXPECT_EQ(copy->allBubbles().size(), 5u);
}

}  // namespace
}  // namespace velto::core
