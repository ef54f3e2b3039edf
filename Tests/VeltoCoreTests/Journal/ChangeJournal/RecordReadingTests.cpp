#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalSyncAudit.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/LibraryGate/LibraryGateError.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/LibraryGate/LibraryGateTestSupport.hpp"

namespace velto::core::recordreading {
namespace {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;
using Status = ChangeStep::Status;

template <class Body>
std::optional<JournalError> journalError(Body&& body) {
    return velto::test::errorOf<JournalError>(std::forward<Body>(body));
}

// The names in a folder, sorted; none when it does not exist.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(fs::symlink_status(folder))) return names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// Whether `name` is `stem` followed by "-", an upper-case UUID and ".corrupt".
bool isQuarantineName(const std::string& name, const std::string& stem) {
    const std::string suffix = ".corrupt";
    if (!name.starts_with(stem + "-") || !name.ends_with(suffix)) return false;
    const std::string uuid =
        name.substr(stem.size() + 1, name.size() - stem.size() - 1 - suffix.size());
    const auto parsed = base::Uuid::parse(uuid);
    return parsed && parsed->uuidString() == uuid;
}

class RecordReadingTest : public ::testing::Test, protected test::JournalFixture {
protected:
    RecordReadingTest() {
        // The journal reads the date from its storage environment: a clock the test sets.
        journal = clocked();
    }

    std::unique_ptr<ChangeJournal> clocked() {
        ChangeJournal::Setup setup{
            .root = storage::LibraryRoot::open(disk, library),
            .store = StoreFiles::open(layout, storage::StorageEnvironment(
                                                  storage::StorageEnvironment::SyncPolicy::real(),
                                                  [this] { return clock; }, disk)),
            .gate = LibraryGate::create(),
            .trashRoots = {dir / "trash"},
            .recycle = [](const fs::path& url) -> fs::path { throw JournalError::unsafePath(url); },
            .onFixupsQueued = {},
        };
        return std::make_unique<ChangeJournal>(std::move(setup));
    }

    ChangeRecord record() {
        ChangeRecord record;
        record.id = base::Uuid::random();
        record.kind = ChangeKind::rename;
        record.title = "重命名";
        record.status = ChangeRecord::Status::completed;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(clock);
        record.updatedAt = record.createdAt;
        record.library.fileRoot = library.string();
        return record;
    }

    fs::path folder(const char* name) { return journalFolder() / name; }

    // Collects the history diagnostics of `body`, from the callback and from the log.
    template <class Body>
    std::vector<std::string> diagnosed(Body&& body) {
        std::vector<std::string> told;
        base::ScopedLogCapture capture;
        auto hook = std::make_shared<const ChangeJournal::HistoryDiagnostic>(
            [&](const std::string& message) { told.push_back(message); });
        ChangeJournal::historyDiagnostic().withValue(hook, std::forward<Body>(body));
        std::vector<std::string> logged;
        for (const base::LogRecord& record : capture.records()) {
            if (record.category != "Journal") continue;
            EXPECT_EQ(record.level, base::LogLevel::error);
            logged.push_back(record.message);
        }
        EXPECT_EQ(logged, told);
        return told;
    }

    ChangeJournal::Date clock =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

TEST_F(RecordReadingTest, AReadableHistoryRecordIsReadAndLeftInPlace) {
    const ChangeRecord stored = record();
    const fs::path url = folder("history") / LegacyRecordCodec::fileName(stored.id);
    velto::test::writeFile(url, LegacyRecordCodec::encode(stored));
    const auto told = diagnosed([&] {
        auto held = journal->enter();
        EXPECT_EQ(journal->readHistory(held, url), stored);
        EXPECT_EQ(journal->readRecoverable(held, url), stored);
    });
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(namesIn(folder("history")), (std::vector<std::string>{url.filename()}));
}

TEST_F(RecordReadingTest, ADamagedHistoryFileIsMovedAsideWithItsBytesUntouched) {
    ChangeRecord misnamed = record();
    ChangeRecord misnumbered = record();
    misnumbered.cursor = 3;
    struct Case {
        const char* name;
        std::string file;
        std::string bytes;
    };
    const Case cases[] = {
        {"not JSON", "broken.json", "{\"id\":"},
        {"not a record", base::Uuid::random().uuidString() + ".json", "{}"},
        {"named for another record", base::Uuid::random().uuidString() + ".json",
         LegacyRecordCodec::encode(misnamed)},
        {"cursor past its steps", LegacyRecordCodec::fileName(misnumbered.id),
         LegacyRecordCodec::encode(misnumbered)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder("history"));
        const fs::path url = folder("history") / c.file;
        velto::test::writeFile(url, c.bytes);
        const std::string stem = fs::path(c.file).stem();

        std::optional<ChangeRecord> read;
        const auto told = diagnosed([&] {
            auto held = journal->enter();
            read = journal->readHistory(held, url);
        });
        EXPECT_FALSE(read);
        const auto names = namesIn(folder("history"));
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(isQuarantineName(names[0], stem)) << names[0];
        EXPECT_EQ(velto::test::readFile(folder("history") / names[0]), c.bytes);
        ASSERT_EQ(told.size(), 1u);
        const std::string start = "history 记录已隔离：" + c.file + " → " + names[0] + "；";
        EXPECT_TRUE(told[0].starts_with(start)) << told[0];
        EXPECT_GT(told[0].size(), start.size());
    }
}

TEST_F(RecordReadingTest, LinksAndFifosAreNeitherFollowedNorMovedNorWaitedOn) {
    const ChangeRecord elsewhere = record();
    const fs::path target = dir / "elsewhere.json";
    velto::test::writeFile(target, LegacyRecordCodec::encode(elsewhere));
    for (const char* where : {"history", "active"}) {
        for (const bool fifo : {false, true}) {
            SCOPED_TRACE(testing::Message() << where << (fifo ? " fifo" : " link"));
            fs::remove_all(journalFolder());
            fs::create_directories(folder(where));
            const fs::path url = folder(where) / LegacyRecordCodec::fileName(elsewhere.id);
            if (fifo) {
                ASSERT_EQ(::mkfifo(url.c_str(), 0600), 0);
            } else {
                fs::create_symlink(target, url);
            }
            const auto error = journalError([&] {
                auto held = journal->enter();
                if (std::string_view(where) == "history") {
                    journal->readHistory(held, url);
                } else {
                    journal->readRecoverable(held, url);
                }
            });
            ASSERT_TRUE(error);
            EXPECT_NE(error->kind(), JournalError::Kind::invalidRecord);
            if (!fifo) {
                EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
            }
            EXPECT_EQ(namesIn(folder(where)), (std::vector<std::string>{url.filename()}));
            EXPECT_FALSE(fs::exists(folder("attention")));
        }
    }
    EXPECT_EQ(velto::test::readFile(target), LegacyRecordCodec::encode(elsewhere));
}

TEST_F(RecordReadingTest, ADamagedActiveRecordBecomesAQuestionThatOffersOnlyKeep) {
    const base::Uuid id = base::Uuid::random();
    const fs::path url = folder("active") / LegacyRecordCodec::fileName(id);
    const std::string bytes = "{\"steps\": [";
    velto::test::writeFile(url, bytes);
    clock -= std::chrono::hours(5);

    std::optional<ChangeRecord> read;
    {
        auto held = journal->enter();
        read = journal->readRecoverable(held, url);
    }
    EXPECT_FALSE(read);
    EXPECT_TRUE(namesIn(folder("active")).empty());
    const auto names = namesIn(folder("attention"));
    ASSERT_EQ(names.size(), 2u);
    const std::string placeholderName = LegacyRecordCodec::fileName(id);
    const std::string quarantined = names[0] == placeholderName ? names[1] : names[0];
    EXPECT_TRUE(isQuarantineName(quarantined, id.uuidString())) << quarantined;
    EXPECT_EQ(velto::test::readFile(folder("attention") / quarantined), bytes);

    const ChangeRecord placeholder =
        LegacyRecordCodec::read(folder("attention") / placeholderName, *disk);
    ChangeRecord expected;
    expected.schema = 1;
    expected.id = id;
    expected.kind = ChangeKind::fileArea;
    expected.title = "无法读取的变动";
    expected.initiator = ChangeInitiator::user;
    expected.createdAt = std::chrono::floor<std::chrono::seconds>(clock);
    expected.updatedAt = expected.createdAt;
    expected.library.fileRoot = placeholder.library.fileRoot;
    expected.status = ChangeRecord::Status::attention;
    // Text that is no JSON has no message of its own: the general one follows the question.
    expected.attention = ChangeAttention(id, "无法读取的变动",
                                         "变动进度表损坏，原件已保留，请检查后选择保持现状：" +
                                             std::string(ErrorDescription::kGeneralText),
                                         {ChangeAttentionAction::keep});
    EXPECT_EQ(placeholder, expected);
    EXPECT_EQ(JournalPaths::canonical(placeholder.library.fileRoot),
              JournalPaths::canonical(journal->paths().root.url()));
}

TEST_F(RecordReadingTest, ADamagedActiveFileNotNamedByARecordStays) {
    const fs::path url = folder("active") / "notes.json";
    velto::test::writeFile(url, "not a record");
    const auto error = journalError([&] {
        auto held = journal->enter();
        journal->readRecoverable(held, url);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
    EXPECT_EQ(velto::test::readFile(url), "not a record");
    EXPECT_TRUE(namesIn(folder("attention")).empty());
}

TEST_F(RecordReadingTest, ReadsEnterTheGateUnlessTheTaskHoldsALeaseOfIt) {
    const ChangeRecord stored = record();
    const fs::path url = folder("history") / LegacyRecordCodec::fileName(stored.id);
    velto::test::writeFile(url, LegacyRecordCodec::encode(stored));
    const std::shared_ptr<LibraryGate>& gate = journal->gate();
    auto snapshots = gate->snapshots();
    (void)test::takeBuffered(snapshots);

    {
        auto held = journal->enter();
        EXPECT_EQ(journal->readHistory(held, url), stored);
        EXPECT_EQ(journal->readRecoverable(held, url), stored);
    }
    const auto published = test::takeBuffered(snapshots);
    ASSERT_EQ(published.size(), 4u);
    EXPECT_EQ(test::labels(published[0]), (std::vector<std::string>{"readHistory"}));
    EXPECT_TRUE(published[1].transactions().empty());
    EXPECT_EQ(test::labels(published[2]), (std::vector<std::string>{"readRecoverable"}));
    EXPECT_TRUE(published[3].transactions().empty());

    // Paused while a change holds its lease: only that change may still read.
    OwnedLease lease = gate->admit("execute");
    LibraryPause pause = gate->beginPause(LibraryGateSnapshot::Intent::startup());
    (void)test::takeBuffered(snapshots);
    for (const bool history : {true, false}) {
        auto held = journal->enter();
        EXPECT_THROW(
            history ? journal->readHistory(held, url) : journal->readRecoverable(held, url),
            LibraryPaused);
        LibraryLease::withCurrent(lease.handle(), [&] {
            EXPECT_EQ(
                history ? journal->readHistory(held, url) : journal->readRecoverable(held, url),
                stored);
        });
    }
    EXPECT_TRUE(test::takeBuffered(snapshots).empty());
    lease.end();
    pause.cancel();
}

TEST_F(RecordReadingTest, WriteLeftoversAreDeletedAndEveryRecordFolderSynced) {
    const std::string key(64, 'a');
    const std::vector<fs::path> leftovers = {
        folder("active") / "A.json.tmp",
        folder("history") / "B.json.tmp",
        folder("blobs") / (key + ".tmp"),
        folder("blobs") / "x.tmp",
    };
    const std::vector<fs::path> kept = {
        folder("active") / "A.json",
        folder("history") / "B.tmp.json",
        folder("history") / ".tmp",
        folder("blobs") / key,
    };
    for (const fs::path& url : leftovers)
        velto::test::writeFile(url, "leftover");
    for (const fs::path& url : kept)
        velto::test::writeFile(url, "kept");
    // A FIFO is removed as an entry, never opened.
    const fs::path fifo = folder("history") / "C.json.tmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    JournalSyncAudit::shared().watch(journalFolder());
    {
        auto held = journal->enter();
        journal->cleanupTemporaryRecords(held);
    }
    const auto synced = JournalSyncAudit::shared().unwatch(journalFolder());
    for (const fs::path& url : leftovers)
        EXPECT_FALSE(fs::exists(url)) << url;
    EXPECT_FALSE(fs::exists(fs::symlink_status(fifo)));
    for (const fs::path& url : kept)
        EXPECT_EQ(velto::test::readFile(url), "kept") << url;
    EXPECT_FALSE(fs::exists(folder("attention")));
    if (!JournalFile::syncEnabled()) {
        for (const char* name : {"active", "history", "blobs"})
            EXPECT_NE(std::ranges::find(synced, folder(name)), synced.end()) << name;
        EXPECT_EQ(std::ranges::find(synced, folder("attention")), synced.end());
    }
}

TEST_F(RecordReadingTest, ALinkNamedLikeALeftoverIsRefusedAndItsTargetUntouched) {
    velto::test::writeFile(dir / "precious.txt", "precious");
    fs::create_directories(folder("attention"));
    fs::create_symlink(dir / "precious.txt", folder("attention") / "A.json.tmp");
    const auto error = journalError([&] {
        auto held = journal->enter();
        journal->cleanupTemporaryRecords(held);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
    EXPECT_EQ(velto::test::readFile(dir / "precious.txt"), "precious");
    EXPECT_TRUE(fs::is_symlink(folder("attention") / "A.json.tmp"));
}

class StagingCleanupTest : public RecordReadingTest {
protected:
    std::vector<fs::path> staging(const ChangeRecord& record) {
        auto held = journal->enter();
        return journal->trashStagingDirectories(held, record.id);
    }

    void cleanup(const ChangeRecord& record) {
        auto held = journal->enter();
        journal->cleanupStaging(held, record);
    }

    // A record that made the library's hidden folder, or not.
    ChangeRecord stagingRecord(bool madeHidden) {
        ChangeRecord record = this->record();
        if (madeHidden) {
            JournalOperation mkdir;
            mkdir.op = Kind::mkdir;
            mkdir.path = (library / ".velto").string() + "/";
            record.steps.push_back(ChangeStep{0, mkdir, Status::done, {}, {}, {}});
        }
        return record;
    }

    fs::path hidden() { return library / ".velto"; }
};

TEST_F(StagingCleanupTest, EmptyStagingFoldersGoBottomUpAndTheHiddenFolderOnlyWithItsMaker) {
    for (const bool madeHidden : {false, true}) {
        SCOPED_TRACE(madeHidden ? "made .velto" : "found .velto");
        fs::remove_all(hidden());
        const ChangeRecord record = stagingRecord(madeHidden);
        const auto folders = staging(record);
        for (const fs::path& folder : folders) {
            fs::create_directories(folder / "0" / "inner");
            fs::create_directories(folder / "1");
        }
        cleanup(record);
        for (const fs::path& folder : folders) {
            EXPECT_FALSE(fs::exists(folder)) << folder;
            EXPECT_FALSE(fs::exists(folder.parent_path())) << folder;
        }
        EXPECT_EQ(fs::exists(hidden()), !madeHidden);
        // The journal's own folder beside the package's staging folder is not touched.
        EXPECT_TRUE(fs::exists(folders[1].parent_path().parent_path()));
    }
}

TEST_F(StagingCleanupTest, ACleanUpCutShortAfterTheRecordsOwnFolderFinishesNextTime) {
    const ChangeRecord record = stagingRecord(true);
    const auto folders = staging(record);
    // Interrupted after the record's folders went, before their parents did.
    for (const fs::path& folder : folders)
        fs::create_directories(folder.parent_path());
    cleanup(record);
    for (const fs::path& folder : folders)
        EXPECT_FALSE(fs::exists(folder.parent_path())) << folder;
    EXPECT_FALSE(fs::exists(hidden()));
    // With nothing there at all, finishing again is quiet.
    EXPECT_NO_THROW(cleanup(record));
}

TEST_F(StagingCleanupTest, AFolderHoldingAFileStaysWithItsAncestors) {
    const ChangeRecord record = stagingRecord(true);
    const auto folders = staging(record);
    velto::test::writeFile(folders[0] / "0" / "kept.txt", "kept");
    fs::create_directories(folders[0] / "1" / "empty");
    // Another record's staging folder keeps the shared parent.
    fs::create_directories(folders[1].parent_path() / "OTHER");
    fs::create_directories(folders[1] / "2");
    cleanup(record);
    EXPECT_EQ(velto::test::readFile(folders[0] / "0" / "kept.txt"), "kept");
    EXPECT_FALSE(fs::exists(folders[0] / "1"));
    EXPECT_FALSE(fs::exists(folders[1]));
    EXPECT_TRUE(fs::exists(folders[1].parent_path() / "OTHER"));
}

TEST_F(StagingCleanupTest, ALinkInAStagingFolderIsRefusedAndNothingIsRemovedThroughIt) {
    const ChangeRecord record = stagingRecord(true);
    const auto folders = staging(record);
    fs::create_directories(dir / "outside" / "empty");
    fs::create_directories(folders[0]);
    fs::create_directory_symlink(dir / "outside", folders[0] / "0");
    const auto error = journalError([&] { cleanup(record); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
    EXPECT_TRUE(fs::exists(dir / "outside" / "empty"));
    EXPECT_TRUE(fs::is_symlink(folders[0] / "0"));
}

TEST_F(StagingCleanupTest, NoStagingFolderNothingToDo) {
    const ChangeRecord record = stagingRecord(true);
    fs::create_directories(hidden());
    cleanup(record);
    // The hidden folder is only looked at after a staging folder went.
    EXPECT_TRUE(fs::exists(hidden()));
}

}  // namespace
}  // namespace velto::core::recordreading
