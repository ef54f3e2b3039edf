#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "VeltoCore/Model/LibraryTreeIndex.hpp"
#include "VeltoCoreTests/Model/ModelTestSupport.hpp"

namespace velto::core {
namespace {

using modeltest::bubbleAt;
using modeltest::kLibraryRoot;

// ---- The persistent map ----

using IntMap = detail::PersistentHashMap<int, int>;

// Few hashes for many keys: every level of the trie and its collision nodes get used.
std::uint64_t crowdedHash(int key) {
    const auto k = static_cast<std::uint64_t>(key);
    return (k % 5) | ((k % 3) << 5) | ((k % 2) << 63);
}

std::map<int, int> contents(const IntMap& map) {
    std::map<int, int> out;
    map.forEach([&](const IntMap::Entry& entry) {
        EXPECT_TRUE(out.emplace(entry.key, entry.value).second) << "key twice: " << entry.key;
        EXPECT_EQ(entry.hash, crowdedHash(entry.key));
    });
    return out;
}

IntMap fromModel(const std::map<int, int>& model) {
    std::vector<IntMap::Entry> entries;
    for (const auto& [key, value] : model)
        entries.push_back(IntMap::Entry{crowdedHash(key), key, value});
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return IntMap::pathOrder(a.hash) < IntMap::pathOrder(b.hash);
    });
    return IntMap::fromSorted(std::move(entries));
}

TEST(PersistentHashMap, EditsMatchAPlainMapAndLeaveEarlierVersionsAlone) {
    std::mt19937 random(7);
    std::map<int, int> model;
    for (int i = 0; i < 40; ++i)
        model[i * 3] = i;
    IntMap map = fromModel(model);
    ASSERT_EQ(contents(map), model);

    std::vector<std::pair<IntMap, std::map<int, int>>> versions{{map, model}};
    for (int round = 0; round < 200; ++round) {
        const auto [base, baseValues] = versions[random() % versions.size()];
        IntMap::Editor editor(base);
        std::map<int, int> expected = baseValues;
        const int edits = 1 + static_cast<int>(random() % 12);
        for (int e = 0; e < edits; ++e) {
            const int key = static_cast<int>(random() % 150);
            if (random() % 3 == 0) {
                EXPECT_EQ(editor.erase(crowdedHash(key), key), expected.erase(key) == 1);
            } else {
                editor.set(crowdedHash(key), key, round);
                expected[key] = round;
            }
            const int probe = static_cast<int>(random() % 150);
            const int* found = editor.find(crowdedHash(probe), probe);
            ASSERT_EQ(found != nullptr, expected.contains(probe)) << probe;
            if (found) {
                EXPECT_EQ(*found, expected[probe]);
            }
        }
        IntMap next = std::move(editor).finish();
        ASSERT_EQ(contents(next), expected) << "round " << round;
        EXPECT_EQ(next.size(), expected.size());
        versions.emplace_back(std::move(next), std::move(expected));
        for (const auto& [version, values] : versions)
            ASSERT_EQ(contents(version), values) << "an edit changed an earlier version";
    }
    // Every version still answers lookups exactly.
    for (const auto& [version, values] : versions) {
        for (int key = 0; key < 150; ++key) {
            const int* found = version.find(crowdedHash(key), key);
            auto it = values.find(key);
            ASSERT_EQ(found != nullptr, it != values.end());
            if (found) {
                EXPECT_EQ(*found, it->second);
            }
        }
    }
}

TEST(PersistentHashMap, ErasingEverythingLeavesAnEmptyMap) {
    std::map<int, int> model;
    for (int i = 0; i < 300; ++i)
        model[i] = -i;
    IntMap full = fromModel(model);
    IntMap::Editor editor(full);
    for (int i = 299; i >= 0; --i)
        ASSERT_TRUE(editor.erase(crowdedHash(i), i));
    EXPECT_FALSE(editor.erase(crowdedHash(5), 5));
    IntMap empty = std::move(editor).finish();
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(contents(empty).empty());
    EXPECT_EQ(contents(full), model);
}

// ---- The tree's lookups after derivations ----

const LibraryTree::Date kWhen{std::chrono::microseconds(1'600'000'000'000'000)};

// What every lookup of `tree` answers, keyed by what was asked.
struct Answers {
    std::map<std::string, const void*> byID;
    std::map<std::string, const void*> byUUID;
    std::map<std::string, const void*> bySession;
    std::map<std::string, const void*> parents;

    friend bool operator==(const Answers&, const Answers&) = default;
};

const void* nodeOf(const std::optional<Bubble>& bubble) {
    return bubble ? &bubble->canonicalID() : nullptr;
}

Answers answers(const LibraryTree& tree, const std::vector<std::string>& ids,
                const std::vector<base::Uuid>& uuids) {
    Answers out;
    for (const std::string& id : ids) {
        out.byID[id] = nodeOf(tree.bubble(BubbleID(id)));
        out.parents[id] = nodeOf(tree.parent(BubbleID(id)));
    }
    for (const base::Uuid& uuid : uuids) {
        out.byUUID[uuid.uuidString()] = nodeOf(tree.bubble(uuid));
        out.bySession[uuid.uuidString()] = nodeOf(tree.bubbleForSession(uuid));
    }
    return out;
}

// The answers of a tree built from scratch with the same roots: the reference.
Answers fresh(const LibraryTree& tree, const std::vector<std::string>& ids,
              const std::vector<base::Uuid>& uuids) {
    return answers(LibraryTree(tree.rootURL(), tree.roots(), kWhen, {}), ids, uuids);
}

struct Library {
    std::mt19937 random;
    // Few identities and conversations for many Bubbles, so some are held twice.
    std::vector<base::Uuid> pool;
    int serial = 0;

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }

    BubbleMeta meta() {
        BubbleMeta meta;
        if (pick(3) == 0) {
            meta.extra.emplace(
                "sessionID",
                JSONValue::string(pool[pick(static_cast<int>(pool.size()))].uuidString()));
        }
        if (pick(4) == 0) meta.order = {"b", "a"};
        meta.icon = std::to_string(serial++);
        return meta;
    }

    Bubble make(const std::string& id, int levels) {
        std::vector<Bubble> kids;
        if (levels > 0) {
            const int n = pick(4);
            for (int i = 0; i < n; ++i) {
                std::string child = id + "/" + std::string(1, static_cast<char>('a' + i));
                if (pick(8) == 0)
                    child = id + "/plain/" + std::string(1, static_cast<char>('a' + i));
                kids.push_back(make(child, levels - 1));
            }
        }
        Bubble shape = bubbleAt(id, std::move(kids), meta());
        std::optional<base::Uuid> uuid;
        if (pick(5) != 0) uuid = pool[pick(static_cast<int>(pool.size()))];
        return Bubble(shape.id(), shape.name(), shape.folderName(), shape.url(), shape.format(),
                      shape.meta(), std::nullopt, std::nullopt, shape.depth(), shape.parentID(),
                      shape.children(), false, uuid);
    }
};

// Derived trees, looked up at once or only after further derivations, answer every lookup
// as a tree built from scratch; the trees they came from keep their own answers.
TEST(LibraryTreeIndex, DerivedLookupsMatchAFreshBuildAndOldTreesKeepTheirs) {
    Library library{std::mt19937(99), {}};
    for (int run = 0; run < 30; ++run) {
        // Mostly repeated keys, or nearly none.
        library.pool.clear();
        for (int i = 0, n = run % 3 == 0 ? 400 : 12; i < n; ++i)
            library.pool.push_back(base::Uuid::random());
        std::vector<Bubble> roots;
        for (const char* name : {"r", "s", "t"})
            roots.push_back(library.make(name, 3));
        std::vector<LibraryTree> trees{LibraryTree(kLibraryRoot, roots, kWhen, {})};
        if (run % 2 == 0) trees.front().bubble(BubbleID("r"));  // maps built, or left to derive

        std::vector<Answers> expected;
        for (int step = 0; step < 8; ++step) {
            const LibraryTree& tree = trees.back();
            const std::vector<Bubble>& all = tree.allBubbles();
            LibraryTree::Replacements replacements;
            LibraryTree::Removals removing;
            if (!all.empty()) {
                const Bubble& target = all[library.pick(static_cast<int>(all.size()))];
                const std::string id = target.id().rawValue();
                switch (library.pick(4)) {
                    case 0:
                        removing.insert(target.id());
                        break;
                    case 1:
                        replacements.insert_or_assign(target.id(), library.make(id, 1));
                        break;
                    case 2: {
                        const std::string child = id + "/new" + std::to_string(step);
                        replacements.insert_or_assign(BubbleID(child), library.make(child, 1));
                        break;
                    }
                    default:
                        break;  // no change of membership: only the order below, or nothing
                }
            }
            std::optional<BubbleMeta> rootSettings;
            if (library.pick(3) == 0) {
                rootSettings = BubbleMeta();
                rootSettings->order = library.pick(2) == 0
                                          ? std::vector<std::string>{"t", "s", "r"}
                                          : std::vector<std::string>{"s", "r", "t"};
            }
            trees.push_back(tree.replacing(replacements, removing, rootSettings, std::nullopt));
            if (library.pick(3) != 0) {
                // Looked up now; otherwise the next tree derives through this one.
                trees.back().bubble(BubbleID("s"));
            }
        }
        std::vector<std::string> ids;
        for (const LibraryTree& tree : trees) {
            for (const Bubble& bubble : tree.allBubbles())
                ids.push_back(bubble.id().rawValue());
        }
        ids.push_back("nowhere");
        for (std::size_t i = trees.size(); i-- > 0;) {
            ASSERT_EQ(answers(trees[i], ids, library.pool), fresh(trees[i], ids, library.pool))
                << "run " << run << ", tree " << i;
        }
    }
}

TEST(LibraryTreeIndex, ALookupRightAfterAChangeSeesIt) {
    LibraryTree tree(kLibraryRoot,
                     {bubbleAt("A", {bubbleAt("A/x"), bubbleAt("A/y")}), bubbleAt("B")}, kWhen, {});
    ASSERT_TRUE(tree.bubble(BubbleID("A/x")).has_value());  // the old tree's maps are built

    base::Uuid session = base::Uuid::random();
    BubbleMeta recorded;
    recorded.extra.emplace("sessionID", JSONValue::string(session.uuidString()));
    Bubble replaced = bubbleAt("A/x", {bubbleAt("A/x/deep")}, recorded);
    LibraryTree changed =
        tree.replacing({{replaced.id(), replaced}}, {}, std::nullopt, std::nullopt);
    EXPECT_TRUE(changed.bubble(BubbleID("A/x"))->sameNode(changed.roots()[0].children()[0]));
    EXPECT_EQ(changed.bubble(BubbleID("A/x"))->children().size(), 1u);
    EXPECT_EQ(changed.bubble(BubbleID("A/x/deep"))->id().rawValue(), "A/x/deep");
    EXPECT_EQ(changed.bubbleForSession(session)->id().rawValue(), "A/x");
    EXPECT_EQ(changed.parent(BubbleID("A/x/deep"))->id().rawValue(), "A/x");
    EXPECT_EQ(changed.containing(kLibraryRoot / "A/x/deep/f.md")->id().rawValue(), "A/x/deep");
    // The ancestor was made anew with the new child: the lookup gives the new node.
    EXPECT_TRUE(changed.bubble(BubbleID("A"))->sameNode(changed.roots()[0]));

    Bubble added = bubbleAt("B/z");
    LibraryTree grown = changed.replacing({{added.id(), added}}, {}, std::nullopt, std::nullopt);
    EXPECT_EQ(grown.bubble(BubbleID("B/z"))->id().rawValue(), "B/z");
    EXPECT_TRUE(grown.bubble(BubbleID("B"))->hasChildren());

    LibraryTree shrunk = grown.replacing({}, {BubbleID("A/x")}, std::nullopt, std::nullopt);
    EXPECT_FALSE(shrunk.bubble(BubbleID("A/x")).has_value());
    EXPECT_FALSE(shrunk.bubble(BubbleID("A/x/deep")).has_value());
    EXPECT_FALSE(shrunk.bubbleForSession(session).has_value());
    EXPECT_EQ(shrunk.containing(kLibraryRoot / "A/x/deep/f.md")->id().rawValue(), "A");

    // Each earlier tree still answers as it did.
    EXPECT_FALSE(tree.bubble(BubbleID("A/x/deep")).has_value());
    EXPECT_FALSE(tree.bubbleForSession(session).has_value());
    EXPECT_TRUE(tree.bubble(BubbleID("A/x"))->children().empty());
    EXPECT_FALSE(changed.bubble(BubbleID("B/z")).has_value());
    EXPECT_EQ(grown.bubbleForSession(session)->id().rawValue(), "A/x");
}

// Which of two holders of one identity wins follows their places, also when only the order
// of their levels changed.
TEST(LibraryTreeIndex, ReorderedHoldersOfOneIdentitySwapTheWinner) {
    base::Uuid shared = base::Uuid::random();
    auto holder = [&](const std::string& id) {
        Bubble shape = bubbleAt(id);
        return Bubble(shape.id(), id, id, shape.url(), BubbleFormat::bubble, {}, std::nullopt,
                      std::nullopt, 0, std::nullopt, {}, false, shared);
    };
    LibraryTree tree(kLibraryRoot, {holder("a"), holder("b")}, kWhen, {});
    // Flattened: b, a; the later one wins an identity.
    EXPECT_EQ(tree.bubble(shared)->id().rawValue(), "a");
    BubbleMeta order;
    order.order = {"b", "a"};
    LibraryTree swapped = tree.replacing({}, {}, order, std::nullopt);
    ASSERT_EQ(swapped.roots()[0].id().rawValue(), "b");
    EXPECT_EQ(swapped.bubble(shared)->id().rawValue(), "b");
    EXPECT_EQ(tree.bubble(shared)->id().rawValue(), "a");
}

}  // namespace
}  // namespace velto::core
