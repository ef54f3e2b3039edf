#include "VeltoCore/Journal/JournalOwnWrites.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core {
namespace {
// Named, so that these helpers do not meet their namesakes when test files share a unit.
namespace ownwrites {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = JournalOperation::Kind;
using Status = ChangeStep::Status;

const base::Uuid kSubject = *base::Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const base::Uuid kOther = *base::Uuid::parse("6BA7B811-9DAD-11D1-80B4-00C04FD430C8");

// Counts the reads made through it and remembers the largest one asked for.
class CountingFileSystem : public storage::RealFileSystem {
public:
    ssize_t read(int fd, void* buffer, size_t count) override {
        reads.fetch_add(1);
        size_t seen = largest.load();
        while (count > seen && !largest.compare_exchange_weak(seen, count)) {
        }
        return storage::RealFileSystem::read(fd, buffer, count);
    }
    std::atomic<int> reads{0};
    std::atomic<size_t> largest{0};
};

ChangeStep step(Kind op, const fs::path& path, Status status = Status::done,
                std::optional<fs::path> to = std::nullopt) {
    ChangeStep s;
    s.args.op = op;
    s.args.path = path.native();
    if (to) s.args.to = to->native();
    s.status = status;
    return s;
}

ChangeRecord record(std::vector<ChangeStep> steps, std::vector<base::Uuid> subjects = {}) {
    ChangeRecord r;
    r.id = base::Uuid::randomNonSecret();
    r.subjects = std::move(subjects);
    for (std::size_t i = 0; i < steps.size(); ++i)
        steps[i].index = static_cast<std::int64_t>(i);
    r.steps = std::move(steps);
    return r;
}

LibraryTree tree(std::int64_t seconds) {
    return LibraryTree(fs::path("/"), {}, LibraryTree::Date(std::chrono::seconds(seconds)), {});
}

LibraryFileEvent event(const fs::path& url, bool fullScan = false) {
    return LibraryFileEvent(url, false, fullScan, false);
}

// A library with a package that holds the subject's internal folder, and a store whose
// clock the test moves.
class JournalOwnWritesTest : public ::testing::Test {
protected:
    JournalOwnWritesTest()
        : library(dir / "library"),
          layout{dir / "pkg" / "bubbles"},
          clock(std::make_shared<std::atomic<std::int64_t>>(0)),
          paths(make(test::realFileSystem())) {}

    JournalPaths make(std::shared_ptr<storage::FileSystem> fileSystem) {
        fs::create_directories(library);
        fs::create_directories(dir / "pkg" / "bubbles" / kSubject.lowercaseString());
        fs::create_directories(dir / "pkg" / "bubbles" / kOther.lowercaseString());
        fs::create_directories(dir / "outside");
        auto root = storage::LibraryRoot::open(fileSystem, library);
        auto journal = std::make_shared<JournalDirectory>(layout.journal(root));
        const auto start = std::chrono::system_clock::now();
        storage::StorageEnvironment environment(
            storage::StorageEnvironment::SyncPolicy::real(),
            [start, clock = clock] { return start + std::chrono::nanoseconds(clock->load()); },
            std::move(fileSystem));
        return JournalPaths(root, StoreFiles::open(layout, std::move(environment)), {},
                            std::move(journal));
    }

    void advance(std::chrono::nanoseconds by) { clock->fetch_add(by.count()); }

    bool own(const fs::path& url, const LibraryTree* published = nullptr) const {
        return registry.contains(event(url), published);
    }

    test::TempDir dir;
    fs::path library;
    StoreLayout layout;
    std::shared_ptr<std::atomic<std::int64_t>> clock;
    JournalPaths paths;
    JournalOwnWrites registry;
};

TEST_F(JournalOwnWritesTest, AWrittenFileIsOwnWhileThePublishedTreeIsTheOneThatAcknowledgedIt) {
    test::writeFile(library / "notes.md", "first");
    const ChangeRecord r = record({step(Kind::write, library / "notes.md")});
    registry.registerRecord(r, paths);
    const LibraryTree acknowledged = tree(100);
    const LibraryTree newer = tree(101);

    EXPECT_FALSE(own(library / "notes.md", &acknowledged)) << "not acknowledged yet";
    EXPECT_TRUE(own(library / "notes.md")) << "without a tree the stamp is not looked at";
    registry.acknowledge(r.id, acknowledged);
    EXPECT_TRUE(own(library / "notes.md", &acknowledged));
    EXPECT_TRUE(own(library / "notes.md", &acknowledged)) << "a match does not consume the entry";
    EXPECT_FALSE(own(library / "notes.md", &newer)) << "a newer tree was published";
    EXPECT_FALSE(own(library / "other.md", &acknowledged)) << "nothing registered there";

    const OwnWriteChecking& checking = registry;
    EXPECT_TRUE(checking.isOwnWrite(event(library / "notes.md"), &acknowledged));
    EXPECT_FALSE(registry.contains(event(library / "notes.md", true), &acknowledged))
        << "an event that asks for a full scan is never an own write";
}

TEST_F(JournalOwnWritesTest, OnlyDoneStepsCountAndTheOperationAsCarriedOutWins) {
    for (Status status : {Status::pending, Status::running, Status::skipped, Status::failed}) {
        JournalOwnWrites fresh;
        fresh.registerRecord(record({step(Kind::write, library / "x", status),
                                     step(Kind::mkdir, library / "y", status)}),
                             paths);
        EXPECT_EQ(fresh.count(), 0u) << ChangeStep::rawValue(status);
    }

    ChangeStep moved = step(Kind::move, library / "planned", Status::done, library / "to");
    moved.result = moved.args;
    moved.result->path = (library / "carried").native();
    moved.result->to = (library / "landed/").native();
    moved.result->trashURL = (library / "trash-url").native();
    const ChangeRecord r = record({moved, step(Kind::write, library / "carried")});
    EXPECT_EQ(JournalOwnWrites::writes(r).urls,
              (std::vector<fs::path>{library / "carried", library / "landed/"}))
        << "each path once, in step order; the trash location is not collected";
    EXPECT_EQ(JournalOwnWrites::writes(r).recordID, r.id);

    registry.registerRecord(r, paths);
    EXPECT_TRUE(registry.entry(library / "carried"));
    EXPECT_TRUE(registry.entry(library / "landed"));
    EXPECT_FALSE(registry.entry(library / "planned"));
    EXPECT_FALSE(registry.entry(library / "to"));
    EXPECT_FALSE(registry.entry(library / "trash-url"));
}

TEST_F(JournalOwnWritesTest, AnEntryLivesFiveSecondsByTheClockOfTheStoreThatRegisteredIt) {
    test::writeFile(library / "a.md", "a");
    const ChangeRecord r = record({step(Kind::write, library / "a.md")});
    registry.registerRecord(r, paths);
    const auto entry = registry.entry(library / "a.md");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->recordID, r.id);
    EXPECT_EQ(entry->path, JournalOwnWrites::key(library / "a.md"));
    EXPECT_EQ(entry->expires, (*entry->now)() + 5s);
    EXPECT_FALSE(entry->treeStamp);

    advance(5s);
    EXPECT_TRUE(own(library / "a.md")) << "at exactly five seconds it still is";
    advance(1ns);
    EXPECT_FALSE(own(library / "a.md"));
    EXPECT_EQ(registry.count(), 1u) << "an expired entry stays until the next registration";

    registry.registerRecord(record({}), paths);
    EXPECT_EQ(registry.count(), 0u);
}

TEST_F(JournalOwnWritesTest, AFileChangedAfterTheStepIsNoLongerOwn) {
    test::writeFile(library / "same.md", "content");
    test::writeFile(library / "edited.md", "content");
    test::writeFile(library / "replaced.md", "content");
    registry.registerRecord(
        record({step(Kind::write, library / "same.md"), step(Kind::write, library / "edited.md"),
                step(Kind::write, library / "replaced.md")}),
        paths);

    // Other content of the same length, in place.
    test::writeFile(library / "edited.md", "CONTENT");
    // A copy with the very same content put in its place.
    test::writeFile(library / "copy.md", "content");
    fs::rename(library / "copy.md", library / "replaced.md");

    EXPECT_TRUE(own(library / "same.md"));
    EXPECT_FALSE(own(library / "edited.md"));
    EXPECT_FALSE(own(library / "replaced.md"));
}

TEST_F(JournalOwnWritesTest, WhatAStepRemovedIsOwnUntilSomethingIsThereAgain) {
    test::writeFile(library / "source.md", "moved");
    fs::rename(library / "source.md", library / "target.md");
    fs::create_directories(library / "removed");
    fs::remove(library / "removed");
    registry.registerRecord(
        record({step(Kind::move, library / "source.md", Status::done, library / "target.md"),
                step(Kind::rmdir, library / "removed/")}),
        paths);

    EXPECT_TRUE(std::holds_alternative<ItemFingerprint::Missing>(
        registry.entry(library / "source.md")->fingerprint.value));
    EXPECT_TRUE(own(library / "source.md"));
    EXPECT_TRUE(own(library / "target.md"));
    EXPECT_TRUE(own(library / "removed"));

    test::writeFile(library / "source.md", "back");
    fs::create_directories(library / "removed");
    EXPECT_FALSE(own(library / "source.md"));
    EXPECT_FALSE(own(library / "removed"));
}

TEST_F(JournalOwnWritesTest, AFolderGivenANewEntryByTheUserIsNoLongerOwn) {
    fs::create_directories(library / "made" / ".hidden");
    test::writeFile(library / "made" / "inside.md", "x");
    registry.registerRecord(record({step(Kind::mkdir, library / "made/")}), paths);
    EXPECT_TRUE(own(library / "made"));
    EXPECT_TRUE(own(library / "made/"));

    test::writeFile(library / "made" / "new.md", "y");
    EXPECT_FALSE(own(library / "made"));

    // An entry renamed: same count, other names.
    fs::remove(library / "made" / "new.md");
    registry.registerRecord(record({step(Kind::mkdir, library / "made")}), paths);
    EXPECT_TRUE(own(library / "made"));
    fs::rename(library / "made" / "inside.md", library / "made" / "renamed.md");
    EXPECT_FALSE(own(library / "made"));
}

TEST_F(JournalOwnWritesTest, PathsAreKeyedStandardisedFoldedAndComposed) {
    struct Case {
        fs::path url;
        std::string key;
    } cases[] = {
        {"/private/var/folders/x", "/var/folders/x"}, {"/private/tmp/x/", "/tmp/x"},
        {"/var/folders/x", "/var/folders/x"},         {"/private/var", "/private/var"},
        {"/private/varx/y", "/private/varx/y"},       {"/a//b/./c/", "/a/b/c"},
        {"/lib/Cafe\u0301.md", "/lib/Caf\u00e9.md"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JournalOwnWrites::key(c.url), c.key) << c.url;
}

TEST_F(JournalOwnWritesTest, AnEventSpelledThroughPrivateFindsTheRegistration) {
    const std::string spelled = library.native();
    if (!spelled.starts_with("/tmp/") && !spelled.starts_with("/var/")) {
        GTEST_SKIP() << "the temporary folder lies outside /tmp and /var";
    }
    // Removed by the step: "missing" under both spellings on this system.
    registry.registerRecord(record({step(Kind::removeTree, library / "gone")}), paths);
    EXPECT_TRUE(own("/private" + (library / "gone").native()));
    EXPECT_TRUE(registry.entry("/private" + (library / "gone").native()));
}

TEST_F(JournalOwnWritesTest, ALaterRecordOfTheSamePathReplacesTheEarlierOne) {
    test::writeFile(library / "a.md", "one");
    const ChangeRecord first = record({step(Kind::write, library / "a.md")});
    registry.registerRecord(first, paths);
    registry.acknowledge(first.id, tree(1));
    advance(1s);
    test::writeFile(library / "a.md", "two");
    const ChangeRecord second = record({step(Kind::write, library / "a.md")});
    registry.registerRecord(second, paths);

    auto entry = registry.entry(library / "a.md");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->recordID, second.id);
    EXPECT_FALSE(entry->treeStamp) << "the new registration carries no stamp";

    const LibraryTree stale = tree(2);
    registry.acknowledge(first.id, stale);
    EXPECT_FALSE(registry.entry(library / "a.md")->treeStamp);
    EXPECT_FALSE(own(library / "a.md", &stale));

    const LibraryTree later = tree(3);
    registry.acknowledge(second.id, later);
    EXPECT_TRUE(own(library / "a.md", &later));
    const LibraryTree again = tree(4);
    registry.acknowledge(second.id, again);
    EXPECT_FALSE(own(library / "a.md", &later)) << "a later acknowledgement stamps again";
    EXPECT_TRUE(own(library / "a.md", &again));

    registry.acknowledge(base::Uuid::randomNonSecret(), tree(5));
    EXPECT_EQ(registry.entry(library / "a.md")->treeStamp, again.generatedAt())
        << "a record without entries changes nothing";
}

TEST_F(JournalOwnWritesTest, AboveTheCapacityTheEntriesThatExpireFirstGo) {
    // Removed paths cost no file: each is "missing".
    auto batch = [&](const std::string& prefix, int count) {
        std::vector<ChangeStep> steps;
        for (int i = 0; i < count; ++i)
            steps.push_back(step(Kind::removeTree, library / (prefix + std::to_string(i))));
        return record(std::move(steps));
    };
    registry.registerRecord(batch("early-", 14), paths);
    advance(1s);
    registry.registerRecord(batch("middle-", 4082), paths);
    EXPECT_EQ(registry.count(), JournalOwnWrites::kCapacity);
    advance(1s);
    registry.registerRecord(batch("late-", 14), paths);

    EXPECT_EQ(registry.count(), JournalOwnWrites::kCapacity);
    for (int i = 0; i < 14; ++i) {
        EXPECT_FALSE(registry.entry(library / ("early-" + std::to_string(i)))) << i;
        EXPECT_TRUE(registry.entry(library / ("late-" + std::to_string(i)))) << i;
    }
    EXPECT_TRUE(registry.entry(library / "middle-0"));
    EXPECT_TRUE(registry.entry(library / "middle-4081"));
}

TEST_F(JournalOwnWritesTest, OnlyPathsTheRecordMayTouchAndThatHaveAFingerprintAreRegistered) {
    const fs::path subjectFolder = dir / "pkg" / "bubbles" / kSubject.lowercaseString();
    const fs::path otherFolder = dir / "pkg" / "bubbles" / kOther.lowercaseString();
    test::writeFile(dir / "outside" / "x.md", "x");
    test::writeFile(subjectFolder / "meta.json", "{}");
    test::writeFile(otherFolder / "meta.json", "{}");
    test::writeFile(library / "real" / "file.md", "f");
    fs::create_directory_symlink(library / "real", library / "link");
    fs::create_symlink(library / "real" / "file.md", library / "file-link");
    ASSERT_EQ(::mkfifo((library / "pipe").c_str(), 0600), 0);
    test::writeFile(library / "plain.md", "p");

    ChangeRecord r = record(
        {step(Kind::write, dir / "outside" / "x.md"),
         step(Kind::write, subjectFolder / "meta.json"),
         step(Kind::write, otherFolder / "meta.json"),
         step(Kind::write, library / "link" / "file.md"), step(Kind::write, library / "file-link"),
         step(Kind::write, library / "pipe"), step(Kind::write, library / "a" / ".." / "plain.md"),
         step(Kind::write, "relative.md"), step(Kind::write, library / "plain.md")},
        {kSubject});
    registry.registerRecord(r, paths);

    EXPECT_EQ(registry.count(), 2u);
    EXPECT_TRUE(registry.entry(subjectFolder / "meta.json"));
    EXPECT_TRUE(registry.entry(library / "plain.md"));
    EXPECT_FALSE(registry.entry(dir / "outside" / "x.md")) << "outside the library";
    EXPECT_FALSE(registry.entry(otherFolder / "meta.json")) << "not a subject's folder";
    EXPECT_FALSE(registry.entry(library / "link" / "file.md")) << "through a link";
    EXPECT_FALSE(registry.entry(library / "file-link")) << "a link itself";
    EXPECT_FALSE(registry.entry(library / "pipe")) << "a pipe has no fingerprint";

    // An access root widens one record's reach, and a record still may not use a link.
    JournalPaths widened = paths;
    widened.accessRoots.push_back(dir / "outside");
    registry.registerRecord(record({step(Kind::write, dir / "outside" / "x.md")}), widened);
    EXPECT_TRUE(registry.entry(dir / "outside" / "x.md"));
}

TEST_F(JournalOwnWritesTest, QueriesOfItemsWithoutAFingerprintAnswerNo) {
    registry.registerRecord(
        record({step(Kind::removeTree, library / "pipe"), step(Kind::removeTree, library / "link"),
                step(Kind::removeTree, library / "via" / "item.md")}),
        paths);
    ASSERT_EQ(registry.count(), 3u);
    // Something appears where the step left nothing: a pipe (never opened, never waited on),
    // a link, and a file reached through a link.
    ASSERT_EQ(::mkfifo((library / "pipe").c_str(), 0600), 0);
    fs::create_symlink(library / "nowhere", library / "link");
    test::writeFile(dir / "elsewhere" / "item.md", "i");
    fs::create_directory_symlink(dir / "elsewhere", library / "via");
    EXPECT_FALSE(own(library / "pipe"));
    EXPECT_FALSE(own(library / "link"));
    EXPECT_FALSE(own(library / "via" / "item.md"));
}

TEST_F(JournalOwnWritesTest, ContentIsHashedByStreamingNotReadWhole) {
    auto counting = std::make_shared<CountingFileSystem>();
    JournalPaths counted = make(counting);
    // Larger than one read: a whole-file read would ask for all of it at once.
    const std::size_t size = (3u << 20) + 17;
    test::writeFile(library / "large.bin", std::string(size, 'v'));
    registry.registerRecord(record({step(Kind::write, library / "large.bin")}), counted);
    ASSERT_TRUE(registry.entry(library / "large.bin"));
    EXPECT_GE(counting->reads.load(), 4);
    EXPECT_LE(counting->largest.load(), std::size_t{1} << 20);
    EXPECT_LT(counting->largest.load(), size);

    const int before = counting->reads.load();
    EXPECT_TRUE(own(library / "large.bin")) << "the query reads through the registering store";
    EXPECT_GT(counting->reads.load(), before);
}

TEST_F(JournalOwnWritesTest, AnAbortFromATestHookStopsTheRegistration) {
    test::writeFile(library / "a.md", "a");
    test::writeFile(library / "b.md", "b");
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>([&](const fs::path& url) {
        if (url == library / "b.md") throw JournalAbort();
    });
    const ChangeRecord r =
        record({step(Kind::write, library / "a.md"), step(Kind::write, library / "b.md")});
    JournalTestHooks::reading().withValue(
        hook, [&] { EXPECT_THROW(registry.registerRecord(r, paths), JournalAbort); });
    EXPECT_EQ(registry.count(), 0u);
}

TEST(JournalOwnWrites, OneSharedRegistry) {
    EXPECT_EQ(&JournalOwnWrites::shared(), &JournalOwnWrites::shared());
}

}  // namespace ownwrites
}  // namespace
}  // namespace velto::core
