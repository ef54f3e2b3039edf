#include "VeltoCore/Index/OwnWriteLedger.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/Plan/StepEffect.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"

namespace velto::core {
namespace {
// Named, so that these helpers do not meet their namesakes when test files share a unit.
namespace ledger {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

LibraryTree tree(std::int64_t seconds) {
    return LibraryTree(fs::path("/"), {}, LibraryTree::Date(std::chrono::seconds(seconds)), {});
}

LibraryFileEvent fileEvent(const fs::path& url, bool fullScan = false) {
    return LibraryFileEvent(url, false, fullScan, false);
}

LibraryFileEvent folderEvent(const fs::path& url) {
    return LibraryFileEvent(url, true, false, true);
}

StepEffect wrote(const fs::path& url) {
    return StepEffect{StepEffect::Wrote{url, std::nullopt}};
}

class OwnWriteLedgerTest : public ::testing::Test {
protected:
    // Registers `effects` as one change and acknowledges it with `published`.
    base::Uuid finished(const std::vector<StepEffect>& effects) {
        const base::Uuid change = base::Uuid::randomNonSecret();
        ledger.registerEffects(effects, change);
        ledger.acknowledge(change, published);
        return change;
    }

    test::TempDir dir;
    base::ManualClock clock;
    OwnWriteLedger ledger{clock};
    LibraryTree published = tree(100);
};

TEST_F(OwnWriteLedgerTest, WriteRecordedThenItsEventIsIgnored) {
    const fs::path file = dir / "notes.md";
    test::writeFile(file, "mine");
    finished({wrote(file)});

    EXPECT_TRUE(ledger.isOwnWrite(fileEvent(file), &published));
    // Not consumed: the next event of the same write is the same echo.
    EXPECT_TRUE(ledger.isOwnWrite(fileEvent(file), &published));
    // A trailing separator or a "." names the same path.
    EXPECT_TRUE(ledger.isOwnWrite(fileEvent(dir.path() / "." / "notes.md"), &published));
}

TEST_F(OwnWriteLedgerTest, ConditionsOnTheTreeAndTheEvent) {
    const fs::path file = dir / "notes.md";
    test::writeFile(file, "mine");
    const base::Uuid change = base::Uuid::randomNonSecret();
    ledger.registerEffects(std::vector<StepEffect>{wrote(file)}, change);
    EXPECT_FALSE(ledger.isOwnWrite(fileEvent(file), &published)) << "not acknowledged yet";

    const LibraryTree other = tree(101);
    ledger.acknowledge(change, other);
    EXPECT_FALSE(ledger.isOwnWrite(fileEvent(file), &published)) << "acknowledged by another tree";
    EXPECT_TRUE(ledger.isOwnWrite(fileEvent(file), &other));

    ledger.acknowledge(change, published);
    EXPECT_TRUE(ledger.isOwnWrite(fileEvent(file), &published));
    EXPECT_FALSE(ledger.isOwnWrite(fileEvent(file), nullptr)) << "no published tree";
    EXPECT_FALSE(ledger.isOwnWrite(fileEvent(file, true), &published)) << "full scan";
    EXPECT_FALSE(ledger.isOwnWrite(fileEvent(dir / "other.md"), &published)) << "never written";
}

TEST_F(OwnWriteLedgerTest, SamePathChangedAgainBySomeoneElseIsNotIgnored) {
    struct Case {
        const char* name;
        void (*change)(const fs::path&);
    };
    const Case cases[] = {
        {"content rewritten in place", [](const fs::path& f) { test::writeFile(f, "theirs"); }},
        {"same content under a new inode",
         [](const fs::path& f) {
             const fs::path staged = f.string() + ".tmp";
             test::writeFile(staged, "mine");
             fs::rename(staged, f);
         }},
        {"removed", [](const fs::path& f) { fs::remove(f); }},
        {"replaced by a folder",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_directory(f);
         }},
        {"replaced by a link",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_symlink("/", f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string(c.name) + ".md");
        test::writeFile(file, "mine");
        finished({wrote(file)});
        ASSERT_TRUE(ledger.isOwnWrite(fileEvent(file), &published));
        c.change(file);
        EXPECT_FALSE(ledger.isOwnWrite(fileEvent(file), &published));
    }
}

TEST_F(OwnWriteLedgerTest, EntriesExpireFiveSecondsAfterRegistration) {
    const fs::path file = dir / "notes.md";
    test::writeFile(file, "mine");
    finished({wrote(file)});

    clock.advance(5s);
    EXPECT_TRUE(ledger.isOwnWrite(fileEvent(file), &published)) << "alive to its last instant";
    clock.advance(1ns);
    EXPECT_FALSE(ledger.isOwnWrite(fileEvent(file), &published));
    EXPECT_EQ(ledger.count(), 1u) << "queries never prune";

    // The next registration drops it.
    const fs::path next = dir / "next.md";
    test::writeFile(next, "mine");
    finished({wrote(next)});
    EXPECT_FALSE(ledger.entry(file).has_value());
    EXPECT_EQ(ledger.count(), 1u);
}

TEST_F(OwnWriteLedgerTest, FolderEventMatchesUntilTheFolderChanges) {
    const fs::path folder = dir / "Bubble";
    fs::create_directory(folder);
    test::writeFile(folder / "a.md", "a");
    finished({StepEffect{StepEffect::DirectoryChanged{folder}}});
    EXPECT_TRUE(ledger.isOwnWrite(folderEvent(folder), &published));
    EXPECT_TRUE(ledger.isOwnWrite(folderEvent(folder.string() + "/"), &published));

    test::writeFile(folder / "b.md", "b");
    EXPECT_FALSE(ledger.isOwnWrite(folderEvent(folder), &published)) << "gained an entry";

    finished({StepEffect{StepEffect::DirectoryChanged{folder}}});
    ASSERT_TRUE(ledger.isOwnWrite(folderEvent(folder), &published));
    fs::remove(folder / "b.md");
    EXPECT_FALSE(ledger.isOwnWrite(folderEvent(folder), &published)) << "lost an entry";

    finished({StepEffect{StepEffect::DirectoryChanged{folder}}});
    ASSERT_TRUE(ledger.isOwnWrite(folderEvent(folder), &published));
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read);
    EXPECT_FALSE(ledger.isOwnWrite(folderEvent(folder), &published)) << "status change time moved";
}

TEST_F(OwnWriteLedgerTest, MoveRegistersTheOldPathAsMissing) {
    const fs::path from = dir / "A";
    const fs::path to = dir / "B";
    fs::create_directory(from);
    fs::rename(from, to);
    finished({StepEffect{StepEffect::Moved{from, to}}});

    EXPECT_TRUE(ledger.isOwnWrite(folderEvent(from), &published));
    EXPECT_TRUE(ledger.isOwnWrite(folderEvent(to), &published));
    fs::create_directory(from);
    EXPECT_FALSE(ledger.isOwnWrite(folderEvent(from), &published)) << "something is there now";
    // A path below a file has nothing at it either.
    test::writeFile(dir / "file", "x");
    finished({StepEffect{StepEffect::Removed{dir / "file" / "below"}}});
    EXPECT_TRUE(ledger.isOwnWrite(fileEvent(dir / "file" / "below"), &published));
}

TEST_F(OwnWriteLedgerTest, PathWithoutFingerprintForgetsItsEntry) {
    const fs::path file = dir / "notes.md";
    test::writeFile(file, "mine");
    finished({wrote(file)});
    fs::remove(file);
    fs::create_symlink("/", file);
    finished({wrote(file)});
    EXPECT_FALSE(ledger.entry(file).has_value());
    EXPECT_FALSE(ledger.isOwnWrite(fileEvent(file), &published));

    // A relative path never has one.
    finished({wrote("relative.md")});
    EXPECT_FALSE(ledger.entry("relative.md").has_value());
}

TEST_F(OwnWriteLedgerTest, UnreadableFileIsNeverAnOwnWrite) {
    const fs::path file = dir / "secret.md";
    test::writeFile(file, "mine");
    finished({wrote(file)});
    ASSERT_TRUE(ledger.isOwnWrite(fileEvent(file), &published));
    fs::permissions(file, fs::perms::none);
    const int status = test::runUnprivileged([&] {
        // The same ledger, asked by a process that cannot read the file.
        return ledger.isOwnWrite(fileEvent(file), &published) ? 1 : 0;
    });
    if (status < 0) GTEST_SKIP() << "privileges cannot be dropped";
    EXPECT_EQ(status, 0);
}

TEST_F(OwnWriteLedgerTest, PathThatCannotBeExaminedIsNotMissing) {
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    const fs::path gone = locked / "gone.md";
    finished({StepEffect{StepEffect::Removed{gone}}});
    ASSERT_TRUE(ledger.isOwnWrite(fileEvent(gone), &published));
    fs::permissions(locked, fs::perms::none);
    fs::permissions(dir.path(), fs::perms::all);
    const int status = test::runUnprivileged([&] {
        // Something may stand there now: the folder on the way hides it.
        return ledger.isOwnWrite(fileEvent(gone), &published) ? 1 : 0;
    });
    if (status < 0) GTEST_SKIP() << "privileges cannot be dropped";
    EXPECT_EQ(status, 0);
}

TEST_F(OwnWriteLedgerTest, LastEffectOnAPathInOneRegistrationWins) {
    const fs::path file = dir / "notes.md";
    test::writeFile(file, "mine");
    finished({StepEffect{StepEffect::Removed{file}}, wrote(file)});
    EXPECT_EQ(ledger.count(), 1u);
    const auto entry = ledger.entry(file);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->ordinal, 2u);
    EXPECT_TRUE(std::holds_alternative<ItemFingerprint::File>(entry->fingerprint.value));
    EXPECT_TRUE(ledger.isOwnWrite(fileEvent(file), &published));

    // Ordinals go on across registrations: two locations taken, the next starts at 3.
    finished({wrote(dir / "gone")});
    EXPECT_EQ(ledger.entry(dir / "gone")->ordinal, 3u);
}

TEST_F(OwnWriteLedgerTest, AboveCapacityTheEarliestExpiringGoFirst) {
    std::vector<fs::path> first;
    for (std::size_t i = 0; i < OwnWriteLedger::kCapacity - 1; ++i)
        first.push_back(dir / ("missing-" + std::to_string(i)));
    ledger.registerLocations(first, base::Uuid::randomNonSecret());
    clock.advance(1s);
    ledger.registerLocations({dir / "later"}, base::Uuid::randomNonSecret());
    ASSERT_EQ(ledger.count(), OwnWriteLedger::kCapacity);

    // Equal expiry: the one registered first leaves.
    ledger.registerLocations({dir / "one more"}, base::Uuid::randomNonSecret());
    EXPECT_EQ(ledger.count(), OwnWriteLedger::kCapacity);
    EXPECT_FALSE(ledger.entry(first[0]).has_value());
    EXPECT_TRUE(ledger.entry(first[1]).has_value());
    EXPECT_TRUE(ledger.entry(dir / "later").has_value());
    EXPECT_TRUE(ledger.entry(dir / "one more").has_value());

    // Two more at once: the next two of the oldest registration.
    ledger.registerLocations({dir / "x", dir / "y"}, base::Uuid::randomNonSecret());
    EXPECT_EQ(ledger.count(), OwnWriteLedger::kCapacity);
    EXPECT_FALSE(ledger.entry(first[1]).has_value());
    EXPECT_FALSE(ledger.entry(first[2]).has_value());
    EXPECT_TRUE(ledger.entry(first[3]).has_value());
}

TEST(OwnWriteLedgerKeyTest, FoldsAndStandardisesButKeepsTheBytes) {
    EXPECT_EQ(OwnWriteLedger::key("/a/./b//c/"), "/a/b/c");
    // Composed and decomposed "é" are two names on this system.
    EXPECT_NE(OwnWriteLedger::key("/a/\xC3\xA9"), OwnWriteLedger::key("/a/e\xCC\x81"));
}

}  // namespace ledger
}  // namespace
}  // namespace velto::core
