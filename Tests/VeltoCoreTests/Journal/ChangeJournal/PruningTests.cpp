#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalSyncAudit.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::pruning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Date = ChangeJournal::Date;
using Kind = JournalOperation::Kind;
using Status = ChangeStep::Status;

constexpr auto kDays30 = std::chrono::seconds(2'592'000);

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(fs::symlink_status(folder))) return names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

class PruningTest : public ::testing::Test, protected test::JournalFixture {
protected:
    // A finished record dated `date`, whose one step writes the content of blob `blob`.
    ChangeRecord finished(Date date, std::optional<std::string> blob = std::nullopt) {
        ChangeRecord record;
        record.id = base::Uuid::random();
        record.kind = ChangeKind::organize;
        record.title = "整理";
        record.status = ChangeRecord::Status::completed;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(date) - 1h;
        record.updatedAt = record.createdAt;
        record.finishedAt = std::chrono::floor<std::chrono::seconds>(date);
        record.library.fileRoot = library.string();
        if (blob) {
            JournalOperation write;
            write.op = Kind::write;
            write.path = (library / "a.md").string();
            write.content = JournalContent{*blob, std::nullopt, *blob};
            record.steps.push_back(ChangeStep{0, write, Status::done, {}, {}, write});
            record.cursor = 1;
        }
        return record;
    }

    // A library-move record whose move is tracked by the file `locator`.
    ChangeRecord move(Date date, const fs::path& locator) {
        ChangeRecord record = finished(date);
        record.kind = ChangeKind::libraryMove;
        record.libraryMove =
            LibraryMove{base::Uuid::random(), dir / "Old",           library,      dir / "s1",
                        dir / "s2",           dir / "settings.json", std::nullopt, locator};
        return record;
    }

    fs::path store(const ChangeRecord& record, const char* folder = "history") {
        const fs::path url = journalFolder() / folder / LegacyRecordCodec::fileName(record.id);
        velto::test::writeFile(url, LegacyRecordCodec::encode(record));
        return url;
    }

    static std::string key(char c) { return std::string(64, c); }

    fs::path blob(const std::string& name) {
        const fs::path url = journalFolder() / "blobs" / name;
        velto::test::writeFile(url, "bytes of " + name);
        return url;
    }

    void prune() {
        auto held = journal->enter();
        journal->prune(held, now);
    }

    ChangeJournal::State counters() {
        auto held = journal->enter();
        return journal->state(held);
    }

    bool inHistory(const ChangeRecord& record) {
        return fs::exists(journalFolder() / "history" / LegacyRecordCodec::fileName(record.id));
    }

    // The history diagnostics of `body`, as the callback saw them.
    template <class Body>
    std::vector<std::string> diagnosed(Body&& body) {
        std::vector<std::string> told;
        base::ScopedLogCapture capture;
        auto hook = std::make_shared<const ChangeJournal::HistoryDiagnostic>(
            [&](const std::string& message) { told.push_back(message); });
        ChangeJournal::historyDiagnostic().withValue(hook, std::forward<Body>(body));
        return told;
    }

    Date now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

TEST_F(PruningTest, TheFiveHundredNewestAreKeptAndTheCountersFollowThem) {
    std::vector<ChangeRecord> records;
    for (int i = 0; i < 501; ++i)
        records.push_back(finished(now - std::chrono::minutes(i)));
    for (const ChangeRecord& record : records)
        store(record);
    prune();
    for (int i = 0; i < 500; ++i)
        EXPECT_TRUE(inHistory(records[i])) << i;
    EXPECT_FALSE(inHistory(records[500]));
    const ChangeJournal::State state = counters();
    EXPECT_EQ(state.retainedCount, 500);
    EXPECT_EQ(state.pruneAfter, now - 499min + kDays30);
}

TEST_F(PruningTest, EqualDatesKeepTheOrderOfTheirFileNames) {
    std::vector<ChangeRecord> records;
    for (int i = 0; i < 501; ++i) {
        records.push_back(finished(now - 1h));
        store(records.back());
    }
    std::ranges::sort(records, {}, [](const ChangeRecord& r) { return r.id.uuidString(); });
    prune();
    for (int i = 0; i < 500; ++i)
        EXPECT_TRUE(inHistory(records[i])) << i;
    EXPECT_FALSE(inHistory(records[500]));
}

TEST_F(PruningTest, ARecordExpiresThirtyDaysAfterItsFinishingOrUpdateDate) {
    struct Case {
        const char* name;
        std::chrono::seconds finishedAgo;  // 0: no finishing date
        std::chrono::seconds updatedAgo;
        bool kept;
    };
    const Case cases[] = {
        {"exactly thirty days", kDays30, kDays30 + 1h, true},
        {"a second older", kDays30 + 1s, kDays30 + 1h, false},
        {"finished long ago, updated lately", kDays30 + 1s, 1s, false},
        {"no finishing date, updated lately", 0s, kDays30, true},
        {"no finishing date, updated long ago", 0s, kDays30 + 1s, false},
    };
    std::vector<ChangeRecord> records;
    for (const Case& c : cases) {
        ChangeRecord record = finished(now);
        record.updatedAt = std::chrono::floor<std::chrono::seconds>(now - c.updatedAgo);
        if (c.finishedAgo == 0s) {
            record.finishedAt.reset();
        } else {
            record.finishedAt = std::chrono::floor<std::chrono::seconds>(now - c.finishedAgo);
        }
        store(record);
        records.push_back(record);
    }
    prune();
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(inHistory(records[i]), cases[i].kept) << cases[i].name;
    EXPECT_EQ(counters().pruneAfter, now);
}

TEST_F(PruningTest, ALibraryMoveIsKeptWhileItsLocatorExists) {
    const fs::path locator = dir / "pkg" / "move.json";
    velto::test::writeFile(locator, "{}");
    const ChangeRecord old = move(now - kDays30 - 10min, locator);
    store(old);
    // Also past the five hundred newest.
    for (int i = 0; i < 500; ++i)
        store(finished(now - std::chrono::seconds(i)));
    prune();
    EXPECT_TRUE(inHistory(old));
    ChangeJournal::State state = counters();
    EXPECT_EQ(state.retainedCount, 501);
    EXPECT_EQ(state.pruneAfter, now - 10min);
    EXPECT_LT(state.pruneAfter, now);

    fs::remove(locator);
    prune();
    EXPECT_FALSE(inHistory(old));
    state = counters();
    EXPECT_EQ(state.retainedCount, 500);
    EXPECT_EQ(state.pruneAfter, now - 499s + kDays30);
}

TEST_F(PruningTest, BlobsNamedByNoRemainingRecordAreSwept) {
    store(finished(now - 1h, key('a')));
    store(finished(now - kDays30 - 1h, key('b')));
    // Named by a step's result only, in a stopped record.
    ChangeRecord stopped = finished(now, key('9'));
    stopped.status = ChangeRecord::Status::attention;
    stopped.steps[0].args.content = JournalContent{key('8'), std::vector<std::uint8_t>{1}, {}};
    store(stopped, "attention");
    ChangeRecord running = finished(now, key('c'));
    running.status = ChangeRecord::Status::running;
    store(running, "active");
    for (const char c : {'a', 'b', 'c', 'd', '9'})
        blob(key(c));
    blob(key('a') + ".tmp");
    blob("stray");
    // Entries that are not files go as entries: a link is removed, never followed.
    velto::test::writeFile(dir / "precious.txt", "precious");
    fs::create_symlink(dir / "precious.txt", journalFolder() / "blobs" / key('e'));
    ASSERT_EQ(::mkfifo((journalFolder() / "blobs" / key('f')).c_str(), 0600), 0);

    JournalSyncAudit::shared().watch(journalFolder());
    prune();
    const auto synced = JournalSyncAudit::shared().unwatch(journalFolder());
    EXPECT_EQ(namesIn(journalFolder() / "blobs"),
              (std::vector<std::string>{key('9'), key('a'), key('c')}));
    EXPECT_EQ(velto::test::readFile(dir / "precious.txt"), "precious");
    if (!JournalFile::syncEnabled()) {
        for (const char* name : {"history", "blobs"}) {
            EXPECT_NE(std::ranges::find(synced, journalFolder() / name), synced.end()) << name;
        }
    }
}

TEST_F(PruningTest, AFolderInTheBlobFolderIsNotEmptiedAndDoesNotStopTheSweep) {
    // The journal never makes one; what is inside is not its to delete.
    velto::test::writeFile(journalFolder() / "blobs" / "folder" / "inside.txt", "inside");
    blob(key('d'));
    prune();
    EXPECT_EQ(namesIn(journalFolder() / "blobs"), (std::vector<std::string>{"folder"}));
    EXPECT_EQ(velto::test::readFile(journalFolder() / "blobs" / "folder" / "inside.txt"), "inside");
}

TEST_F(PruningTest, WithoutHistoryTheCountersStartOverAndBlobsAreStillSwept) {
    {
        auto held = journal->enter();
        journal->state(held).retainedCount = 7;
        journal->state(held).pruneAfter = now;
    }
    ChangeRecord running = finished(now, key('c'));
    store(running, "active");
    blob(key('c'));
    blob(key('d'));
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "empty history" : "no history");
        if (folder) fs::create_directories(journalFolder() / "history");
        JournalSyncAudit::shared().watch(journalFolder());
        prune();
        const auto synced = JournalSyncAudit::shared().unwatch(journalFolder());
        const ChangeJournal::State state = counters();
        EXPECT_EQ(state.retainedCount, 0);
        EXPECT_EQ(state.pruneAfter, Date::max());
        EXPECT_EQ(namesIn(journalFolder() / "blobs"), (std::vector<std::string>{key('c')}));
        EXPECT_EQ(std::ranges::find(synced, journalFolder() / "history"), synced.end());
    }
}

TEST_F(PruningTest, ADamagedHistoryFileIsSetAsideAndKeepsEveryBlob) {
    const ChangeRecord expired = finished(now - kDays30 - 1h, key('b'));
    store(expired);
    const fs::path damaged = journalFolder() / "history" / "0-damaged.json";
    velto::test::writeFile(damaged, "{");
    blob(key('b'));
    const auto told = diagnosed([&] { prune(); });
    EXPECT_FALSE(inHistory(expired));
    EXPECT_FALSE(fs::exists(damaged));
    const auto names = namesIn(journalFolder() / "history");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("0-damaged-") && names[0].ends_with(".corrupt"));
    EXPECT_EQ(velto::test::readFile(journalFolder() / "history" / names[0]), "{");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[0].starts_with("history 记录已隔离：0-damaged.json → " + names[0] + "；"));
    EXPECT_EQ(told[1], "history 存在 .corrupt 记录，本次未修剪 blob");
    EXPECT_TRUE(fs::exists(journalFolder() / "blobs" / key('b')));
}

TEST_F(PruningTest, AQuarantinedFileAnywhereStopsTheBlobSweep) {
    blob(key('b'));
    for (const char* folder : {"active", "history", "attention"}) {
        SCOPED_TRACE(folder);
        const fs::path corrupt = journalFolder() / folder / "X-Y.corrupt";
        velto::test::writeFile(corrupt, "damaged");
        const auto told = diagnosed([&] { prune(); });
        EXPECT_EQ(told, (std::vector<std::string>{std::string(folder) +
                                                  " 存在 .corrupt 记录，本次未修剪 blob"}));
        EXPECT_TRUE(fs::exists(journalFolder() / "blobs" / key('b')));
        // The journal never removes it.
        EXPECT_EQ(velto::test::readFile(corrupt), "damaged");
        fs::remove(corrupt);
    }
    prune();
    EXPECT_FALSE(fs::exists(journalFolder() / "blobs" / key('b')));
}

TEST_F(PruningTest, AnUnreadableStoppedRecordFailsThePruneAfterTheHistoryAndKeepsBlobs) {
    const ChangeRecord expired = finished(now - kDays30 - 1h, key('b'));
    store(expired);
    blob(key('b'));
    velto::test::writeFile(journalFolder() / "attention" / "A.json", "{");
    EXPECT_ANY_THROW(prune());
    EXPECT_FALSE(inHistory(expired));
    EXPECT_TRUE(fs::exists(journalFolder() / "blobs" / key('b')));
    EXPECT_EQ(velto::test::readFile(journalFolder() / "attention" / "A.json"), "{");
}

TEST_F(PruningTest, AHistoryFileThatCannotBeReadStopsThePruneBeforeAnythingIsDeleted) {
    const ChangeRecord expired = finished(now - kDays30 - 1h, key('b'));
    store(expired);
    blob(key('b'));
    velto::test::writeFile(dir / "elsewhere.json", LegacyRecordCodec::encode(finished(now)));
    const base::Uuid linked = base::Uuid::random();
    fs::create_symlink(dir / "elsewhere.json",
                       journalFolder() / "history" / LegacyRecordCodec::fileName(linked));
    {
        auto held = journal->enter();
        journal->state(held).retainedCount = 7;
    }
    const auto error = velto::test::errorOf<JournalError>([&] { prune(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
    EXPECT_TRUE(inHistory(expired));
    EXPECT_TRUE(fs::exists(journalFolder() / "blobs" / key('b')));
    EXPECT_EQ(counters().retainedCount, 7);
}

TEST_F(PruningTest, EveryHistoryFileIsOpenedOnce) {
    std::vector<ChangeRecord> records;
    for (int i = 0; i < 600; ++i) {
        records.push_back(finished(now - std::chrono::minutes(i), key("0123456789abcdef"[i % 16])));
        store(records.back());
    }
    std::map<std::string, int> opened;
    disk->setHook([&](const velto::test::FsCallInfo& call) -> long {
        if (call.call == velto::test::FsCall::openat2 || call.call == velto::test::FsCall::openat) {
            const std::string path(call.path);
            if (path.ends_with(".json")) ++opened[fs::path(path).filename().string()];
        }
        return 0;
    });
    prune();
    disk->setHook({});
    ASSERT_EQ(opened.size(), records.size());
    for (const auto& [name, count] : opened)
        EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(counters().retainedCount, 500);
    EXPECT_EQ(namesIn(journalFolder() / "history").size(), 500u);
}

}  // namespace
}  // namespace velto::core::pruning
