#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "Support/ErrorOf.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoCoreTests/Store/Operations/StoreFixture.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Time = BubbleOrigin::Time;

// 2026-01-01T00:00:00Z: 788918400 seconds after 2001-01-01T00:00:00Z.
const Time kOrphanNow{std::chrono::seconds(978307200 + 788918400)};

std::string recordText(const fs::path& url) {
    std::ifstream in(url, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class BubbleStoreOrphansTest : public ::testing::Test, protected storetest::StoreFixture {
protected:
    BubbleStoreOrphansTest() { store = clockedStore(true); }

    // A store whose clock reads `clock`, with or without a recycler.
    std::shared_ptr<BubbleStore> clockedStore(bool recycler) const {
        const fs::path trash = dir / "trash";
        auto now = clock;
        return BubbleStore::make({
            .layout = layout,
            .environment = storage::StorageEnvironment(
                storage::StorageEnvironment::SyncPolicy::real(),
                [now] { return std::chrono::system_clock::time_point(now->load()); }, files),
            .gate = nullptr,
            .integrity = std::make_shared<NoIntegrity>(),
            .trashRoots = {trash},
            .recycle = recycler
                           ? std::function<fs::path(const fs::path&)>([trash](const fs::path& url) {
                                 const auto to = trash / "files" / url.filename();
                                 fs::rename(url, to);
                                 return to;
                             })
                           : nullptr,
        });
    }

    // An internal folder with this origin record (compact, as a touch writes it).
    base::Uuid internal(const BubbleOrigin& origin) const {
        const base::Uuid uuid = base::Uuid::random();
        velto::test::writeFile(layout.origin(uuid), origin.compactJson());
        return uuid;
    }
    static BubbleOrigin orphaned(std::optional<fs::path> folder, std::optional<std::string> name,
                                 Time since) {
        return BubbleOrigin{std::move(folder), std::move(name), since - std::chrono::hours(1),
                            std::nullopt, since};
    }

    std::shared_ptr<std::atomic<std::chrono::system_clock::duration>> clock =
        std::make_shared<std::atomic<std::chrono::system_clock::duration>>(
            kOrphanNow.time_since_epoch());
};

TEST_F(BubbleStoreOrphansTest, OnlyStampedRecordsOfRealInternalFoldersAreOrphans) {
    const Time since = kOrphanNow - std::chrono::hours(24);
    const base::Uuid named = internal(orphaned(library / "Gone", "Gone", since));
    const base::Uuid bare = internal(BubbleOrigin{.lastSeen = since, .orphanedAt = since});
    internal(BubbleOrigin{library / "Here", "Here", since, false, std::nullopt});
    fs::create_directories(layout.directory(base::Uuid::random()));  // no record at all
    // Entries named like a UUID that are no internal folder: a link to a stamped folder and a
    // file.
    fs::create_directory_symlink(layout.directory(named),
                                 layout.bubbles() / base::Uuid::random().lowercaseString());
    velto::test::writeFile(layout.bubbles() / base::Uuid::random().lowercaseString(), "{}");

    std::vector<BubbleOrphan> listed = store->orphans();
    ASSERT_EQ(listed.size(), 2u);
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
        return a.name().has_value() > b.name().has_value();
    });
    EXPECT_EQ(listed[0].uuid, named);
    EXPECT_EQ(listed[0].since, since);
    EXPECT_EQ(listed[0].name(), "Gone");
    EXPECT_EQ(listed[0].lastSeenFolder(), library / "Gone");
    EXPECT_EQ(listed[0].origin, orphaned(library / "Gone", "Gone", since));
    EXPECT_EQ(listed[1].uuid, bare);
    EXPECT_EQ(listed[1].name(), std::nullopt);
    EXPECT_EQ(listed[1].lastSeenFolder(), std::nullopt);
}

TEST_F(BubbleStoreOrphansTest, ARecordThatCannotBeReadFailsTheWholeListing) {
    internal(orphaned(library / "Gone", "Gone", kOrphanNow));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::function<bool(std::exception_ptr)> expected;
    };
    const auto storeError = [](BubbleStoreError::Kind kind) {
        return [kind](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const BubbleStoreError& e) {
                return e.kind() == kind;
            } catch (...) {
                return false;
            }
        };
    };
    const Case cases[] = {
        {"not JSON", [](const fs::path& url) { velto::test::writeFile(url, "{\"lastSeen\":"); },
         [](std::exception_ptr error) {
             try {
                 std::rethrow_exception(error);
             } catch (const base::JsonError&) {
                 return true;
             } catch (...) {
                 return false;
             }
         }},
        {"a folder", [](const fs::path& url) { fs::create_directories(url); },
         storeError(BubbleStoreError::Kind::io)},
        {"a link",
         [&](const fs::path& url) {
             velto::test::writeFile(dir / "elsewhere.json",
                                    orphaned(std::nullopt, std::nullopt, kOrphanNow).compactJson());
             fs::create_symlink(dir / "elsewhere.json", url);
         },
         storeError(BubbleStoreError::Kind::invalidPath)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const base::Uuid damaged = base::Uuid::random();
        fs::create_directories(layout.directory(damaged));
        c.damage(layout.origin(damaged));
        std::exception_ptr error;
        try {
            store->orphans();
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error);
        EXPECT_TRUE(c.expected(error));
        fs::remove_all(layout.directory(damaged));
    }
    EXPECT_EQ(store->orphans().size(), 1u);
}

TEST_F(BubbleStoreOrphansTest, MarkingWritesThePrettySortedRecordOnce) {
    const base::Uuid missing = base::Uuid::random();
    store->markOrphan(missing);
    EXPECT_EQ(recordText(layout.origin(missing)),
              "{\n  \"lastSeen\" : 788918400,\n  \"orphanedAt\" : 788918400\n}\n");

    const base::Uuid seen = internal(
        BubbleOrigin{library / "A", "A", kOrphanNow - std::chrono::hours(2), true, std::nullopt});
    store->markOrphan(seen);
    const std::string url = "file://" + (library / "A").string() + "/";
    std::string escaped;
    for (char c : url)
        escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    const std::string stamped = "{\n  \"folderURL\" : \"" + escaped +
                                "\",\n  \"isOBJContainer\" : true,\n  \"lastSeen\" : 788911200,\n"
                                "  \"name\" : \"A\",\n  \"orphanedAt\" : 788918400\n}\n";
    EXPECT_EQ(recordText(layout.origin(seen)), stamped);

    // A later marking keeps the first stamp.
    clock->store(clock->load() + std::chrono::hours(5));
    store->markOrphan(seen);
    EXPECT_EQ(recordText(layout.origin(seen)), stamped);
}

TEST_F(BubbleStoreOrphansTest, PurgingRecyclesOldOrphansAndRelinksFoldersThatCameBack) {
    const auto old = kOrphanNow - std::chrono::hours(24 * 40);
    const base::Uuid stale = internal(orphaned(library / "Stale", "Stale", old));
    const base::Uuid young =
        internal(orphaned(library / "Young", "Young", kOrphanNow - std::chrono::hours(1)));
    const base::Uuid back = internal(orphaned(library / "Back", std::nullopt, old));
    velto::test::writeFile(library / "Back" / ".velto-id", BubbleMarker::text(back));
    // A folder at the old place that holds another identity is not the orphan coming back.
    const base::Uuid taken = internal(orphaned(library / "Taken", "Taken", old));
    bubble(library / "Taken");

    store->purgeOrphans(std::chrono::hours(24 * 30));

    EXPECT_FALSE(fs::exists(layout.directory(stale)));
    EXPECT_TRUE(fs::exists(dir / "trash" / "files" / stale.lowercaseString() / "origin.json"));
    EXPECT_FALSE(fs::exists(layout.directory(taken)));
    EXPECT_TRUE(fs::exists(layout.directory(young)));
    const std::optional<BubbleOrigin> relinked = store->origin(back);
    ASSERT_TRUE(relinked);
    EXPECT_EQ(relinked->orphanedAt, std::nullopt);
    EXPECT_EQ(relinked->name, "Back");
    const std::vector<BubbleOrphan> left = store->orphans();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].uuid, young);
}

TEST_F(BubbleStoreOrphansTest, PurgingWithoutARecyclerFailsAndKeepsTheFolder) {
    const base::Uuid stale =
        internal(orphaned(library / "Stale", "Stale", kOrphanNow - std::chrono::hours(24 * 40)));
    const auto error = velto::test::errorOf<BubbleStoreError>(
        [&] { clockedStore(false)->purgeOrphans(std::chrono::hours(24)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), BubbleStoreError::Kind::recyclerUnavailable);
    EXPECT_EQ(error->userMessage(), "这个存储未装配回收器，无法删除");
    EXPECT_TRUE(fs::exists(layout.origin(stale)));
}

TEST_F(BubbleStoreOrphansTest, ARestoreRelinksTheOrphanAsOneChangeAndPublishesIt) {
    const base::Uuid uuid = internal(orphaned(library / "Old", "Old", kOrphanNow));
    velto::test::writeFile(layout.file(uuid, "memory.md"), "记忆");
    const auto index = store->libraryIndex(library, std::nullopt, true);

    store->restoreOrphan(uuid, library / "新的");

    const fs::path folder = library / "新的";
    EXPECT_EQ(recordText(folder / ".velto-id"), uuid.lowercaseString() + "\n");
    EXPECT_EQ(fs::file_size(folder / ".velto-id"), 37u);
    const std::optional<BubbleOrigin> origin = store->origin(uuid);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->folderURL, folder);
    EXPECT_EQ(origin->name, "新的");
    EXPECT_EQ(origin->orphanedAt, std::nullopt);
    EXPECT_EQ(origin->isOBJContainer, false);
    EXPECT_TRUE(recordText(layout.origin(uuid)).ends_with("}\n"));
    EXPECT_TRUE(store->orphans().empty());
    EXPECT_EQ(recordText(layout.file(uuid, "memory.md")), "记忆");

    ASSERT_TRUE(index->current());
    const auto bubbles = index->current()->allBubbles();
    ASSERT_EQ(bubbles.size(), 1u);
    EXPECT_EQ(bubbles[0].uuid(), uuid);

    // The change is in the library's history: a store that holds no journal finds the
    // library through it, not the target's parent.
    const auto fresh = clockedStore(true);
    fs::create_directories(library / "Sub");
    EXPECT_EQ(fresh->restorationRoot(library / "Sub" / "X", uuid),
              storage::LibraryRoot::resolve(*files, library).url());
    EXPECT_EQ(fresh->restorationRoot(library / "Sub" / "X", base::Uuid::random()), library / "Sub");
}

TEST_F(BubbleStoreOrphansTest, ARefusedRestoreWritesNothing) {
    const base::Uuid uuid = internal(orphaned(library / "Old", "Old", kOrphanNow));
    const base::Uuid linked =
        internal(BubbleOrigin{library / "Here", "Here", kOrphanNow, false, std::nullopt});
    const base::Uuid back = internal(orphaned(library / "Back", "Back", kOrphanNow));
    velto::test::writeFile(library / "Back" / ".velto-id", BubbleMarker::text(back));
    const base::Uuid other = bubble(library / "Occupied");
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", library / "Link");

    const auto editorError = [](EditorError::Kind kind, std::string text = {}) {
        return [kind, text](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const EditorError& e) {
                return e.kind() == kind && (text.empty() || e.text() == text);
            } catch (...) {
                return false;
            }
        };
    };
    const auto notOrphan = [](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const BubbleStoreError& e) {
            return e.kind() == BubbleStoreError::Kind::notOrphan &&
                   e.userMessage() == "这个 Bubble 已恢复或不在可恢复记录中";
        } catch (...) {
            return false;
        }
    };
    struct Case {
        const char* name;
        base::Uuid uuid;
        fs::path target;
        std::function<bool(std::exception_ptr)> expected;
    };
    const Case cases[] = {
        {"hidden name", uuid, library / ".hidden", editorError(EditorError::Kind::invalidName)},
        {"colon", uuid, library / "a:b", editorError(EditorError::Kind::invalidName)},
        {"blank", uuid, library / "  ", editorError(EditorError::Kind::invalidName)},
        {"parent through a link", uuid, library / "Link" / "New",
         editorError(EditorError::Kind::crossFormat,
                     "源路径不是普通目录：" + (library / "Link").string())},
        {"marker of another Bubble there", uuid, library / "Occupied",
         editorError(EditorError::Kind::nameConflict)},
        {"no stamp", linked, library / "New", notOrphan},
        {"no record", base::Uuid::random(), library / "New", notOrphan},
        {"its folder came back", back, library / "New", notOrphan},
    };
    const std::string before = recordText(layout.origin(uuid));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::exception_ptr error;
        try {
            store->restoreOrphan(c.uuid, c.target);
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error);
        EXPECT_TRUE(c.expected(error));
        EXPECT_FALSE(fs::exists(library / "New"));
    }
    EXPECT_EQ(recordText(layout.origin(uuid)), before);
    EXPECT_EQ(recordText(library / "Occupied" / ".velto-id"), BubbleMarker::text(other));
    EXPECT_FALSE(fs::exists(dir / "real" / "New"));
    EXPECT_EQ(store->orphans().size(), 2u);
}

TEST_F(BubbleStoreOrphansTest, TheDeepestOpenLibraryHoldsTheRestore) {
    const fs::path inner = library / "Inner";
    fs::create_directories(inner);
    store->journal(library);
    store->journal(inner);
    const auto canonical = [&](const fs::path& url) {
        return storage::LibraryRoot::resolve(*files, url).path().string();
    };
    const base::Uuid uuid = base::Uuid::random();
    EXPECT_EQ(store->restorationRoot(inner / "A" / "B", uuid).string(), canonical(inner));
    EXPECT_EQ(store->restorationRoot(library / "A", uuid).string(), canonical(library));
    // A folder named like the inner library's prefix is not inside it.
    EXPECT_EQ(store->restorationRoot(library / "InnerX" / "B", uuid).string(), canonical(library));
    EXPECT_EQ(store->restorationRoot(dir / "elsewhere" / "B", uuid), dir / "elsewhere");
}

}  // namespace
}  // namespace velto::core
