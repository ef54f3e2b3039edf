// Record files that are cut short, misnamed, misnumbered, garbage, or written by a newer
// Velto, met where the journal meets them: recovery of "active/", reading back and pruning
// "history/". A damaged file is never deleted and never run; a newer one is never taken for
// a damaged one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Store/PackageFormatError.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"

namespace velto::core::damagedrecords {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;
using velto::test::readFile;
using velto::test::writeFile;
using Action = ChangeAttentionAction;
using Status = ChangeRecord::Status;
using StepStatus = ChangeStep::Status;

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(fs::symlink_status(folder))) return names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// `text` with its first `from` replaced by `to`; fails the test when there is none.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A damaged file as it is laid down, and under which name.
struct Damage {
    const char* what;
    std::string file;
    std::string bytes;
};

class DamagedRecordTest : public ::testing::Test, protected test::JournalFixture {
protected:
    // A change of two writes into the library, left running at its first step.
    ChangeRecord running() const {
        ChangeRecord record = test::recordOf(
            {test::stepOf(test::writing(library / "one.md", "one"), StepStatus::running),
             test::stepOf(test::writing(library / "two.md", "two"), StepStatus::pending)});
        record.kind = ChangeKind::organize;
        record.title = "整理";
        record.cursor = 0;
        record.status = Status::running;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.updatedAt = record.createdAt;
        record.library.fileRoot = library.string();
        return record;
    }

    // A finished record dated `date`.
    ChangeRecord finished(ChangeJournal::Date date,
                          std::optional<std::int64_t> sequence = {}) const {
        ChangeRecord record = running();
        record.steps.clear();
        record.status = Status::completed;
        record.finishedAt = std::chrono::floor<std::chrono::seconds>(date);
        record.sequence = sequence;
        return record;
    }

    // The record files a crash or a faulty disk may leave, each under its own name.
    std::vector<Damage> damages(const ChangeRecord& base) const {
        const std::string sound = LegacyRecordCodec::encode(base);
        ChangeRecord gap = base;
        gap.id = base::Uuid::random();
        gap.steps[1].index = 2;
        const std::string upper = LegacyRecordCodec::fileName(base.id);
        return {
            {"cut in half", upper, sound.substr(0, sound.size() / 2)},
            {"one byte short", upper, sound.substr(0, sound.size() - 1)},
            {"emptied", upper, ""},
            {"named in lower case", base.id.lowercaseString() + ".json", sound},
            {"a gap in its step indices", LegacyRecordCodec::fileName(gap.id),
             LegacyRecordCodec::encode(gap)},
        };
    }

    void recover() {
        auto held = journal->enter();
        journal->recover(held);
    }

    // A journal over an empty journal folder.
    void startOver() {
        const fs::path folder = journalFolder();
        journal.reset();
        fs::remove_all(folder);
        journal = make();
    }

    fs::path folder(const char* name) const { return journalFolder() / name; }
};

TEST_F(DamagedRecordTest, ADamagedActiveRecordWaitsAsAQuestionWithItsBytesKeptAndNothingRuns) {
    const ChangeRecord base = running();
    for (const Damage& damage : damages(base)) {
        SCOPED_TRACE(damage.what);
        startOver();
        writeFile(folder("active") / damage.file, damage.bytes);
        const base::Uuid id = *base::Uuid::parse(fs::path(damage.file).stem().string());
        recover();

        EXPECT_TRUE(namesIn(folder("active")).empty());
        const auto names = namesIn(folder("attention"));
        ASSERT_EQ(names.size(), 2u);
        const std::string placeholder = LegacyRecordCodec::fileName(id);
        ASSERT_NE(std::ranges::find(names, placeholder), names.end());
        const std::string corrupt = names[0] == placeholder ? names[1] : names[0];
        EXPECT_TRUE(corrupt.starts_with(id.uuidString() + "-") && corrupt.ends_with(".corrupt"))
            << corrupt;
        EXPECT_EQ(readFile(folder("attention") / corrupt), damage.bytes);

        // The stand-in asks the user; recovery's settling pass left it for them.
        const ChangeRecord standIn =
            LegacyRecordCodec::read(folder("attention") / placeholder, *disk);
        EXPECT_TRUE(ChangeJournal::isDamagedRecordPlaceholder(standIn));
        EXPECT_EQ(standIn.status, Status::attention);
        ASSERT_TRUE(standIn.attention);
        EXPECT_EQ(standIn.attention->actions, std::vector<Action>{Action::keep});
        EXPECT_TRUE(namesIn(folder("history")).empty());
        EXPECT_FALSE(fs::exists(library / "one.md"));
        EXPECT_FALSE(fs::exists(library / "two.md"));
    }
}

TEST_F(DamagedRecordTest, TheStandInHoldsBackNewChangesUntilTheUserKeepsIt) {
    const ChangeRecord base = running();
    const std::string bytes = LegacyRecordCodec::encode(base);
    writeFile(folder("active") / LegacyRecordCodec::fileName(base.id), bytes.substr(0, 40));
    recover();

    ChangeRecord next = running();
    next.status = Status::intent;
    next.steps[0].status = StepStatus::pending;
    next.steps.pop_back();
    const auto execute = [&] {
        auto held = journal->enter();
        return journal->executeRecord(held, next.id, next.kind, {}, {},
                                      [&](ChangeJournal::Held&) { return next; });
    };
    // Every settling pass on the way leaves it alone.
    EXPECT_EQ(errorOf<JournalError>(execute), JournalError::attention(next.id));
    EXPECT_FALSE(fs::exists(library / "one.md"));
    EXPECT_TRUE(fs::exists(folder("attention") / LegacyRecordCodec::fileName(base.id)));

    {
        auto held = journal->enter();
        EXPECT_EQ(journal->resolve(held, base.id, Action::keep, std::nullopt).status, Status::kept);
    }
    EXPECT_EQ(execute().status, Status::completed);
    EXPECT_EQ(readFile(library / "one.md"), "one");
    // The damaged bytes stay for whoever wants to look at them.
    const auto names = namesIn(folder("attention"));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(readFile(folder("attention") / names[0]), bytes.substr(0, 40));
}

TEST_F(DamagedRecordTest, ADamagedActiveFileNeverTakesThePlaceOfARecordParkedUnderItsId) {
    ChangeRecord parked = running();
    {
        auto held = journal->enter();
        journal->save(held, parked, JournalFile::Durability::full);
        journal->stop(held, parked, JournalError::conflict(library / "one.md"), true);
        journal->state(held).autoSettle = false;
    }
    const fs::path parkedFile = folder("attention") / LegacyRecordCodec::fileName(parked.id);
    const std::string parkedBytes = readFile(parkedFile);
    const std::string sound = LegacyRecordCodec::encode(parked);
    for (const Damage& damage : damages(parked)) {
        if (damage.file != LegacyRecordCodec::fileName(parked.id) &&
            damage.file != parked.id.lowercaseString() + ".json")
            continue;
        SCOPED_TRACE(damage.what);
        writeFile(folder("active") / damage.file, damage.bytes);
        {
            auto held = journal->enter();
            journal->abandonWriter(held);
            journal->recover(held);
        }
        EXPECT_TRUE(namesIn(folder("active")).empty());
        EXPECT_EQ(readFile(parkedFile), parkedBytes);
    }
    // Each damaged file kept beside it.
    std::vector<std::string> kept;
    for (const std::string& name : namesIn(folder("attention"))) {
        if (name.ends_with(".corrupt")) kept.push_back(readFile(folder("attention") / name));
    }
    EXPECT_EQ(kept.size(), 4u);
    EXPECT_NE(std::ranges::find(kept, sound), kept.end());

    // A stand-in left by an earlier attempt whose move failed is written again.
    fs::remove(parkedFile);
    const std::string cut = sound.substr(0, 30);
    writeFile(folder("active") / LegacyRecordCodec::fileName(parked.id), cut);
    {
        auto held = journal->enter();
        journal->abandonWriter(held);
        journal->recover(held);
        journal->abandonWriter(held);
    }
    writeFile(folder("active") / LegacyRecordCodec::fileName(parked.id), cut);
    {
        auto held = journal->enter();
        journal->recover(held);
    }
    EXPECT_TRUE(namesIn(folder("active")).empty());
    EXPECT_TRUE(
        ChangeJournal::isDamagedRecordPlaceholder(LegacyRecordCodec::read(parkedFile, *disk)));
    EXPECT_NE(readFile(parkedFile), parkedBytes);
}

TEST_F(DamagedRecordTest, GarbageInTheHistoryIsSetAsideWhereverItIsReadBack) {
    const ChangeRecord base = finished(ChangeJournal::Date::clock::now(), 41);
    const std::string sound = LegacyRecordCodec::encode(base);
    const auto named = [](std::string bytes) {
        return Damage{"", LegacyRecordCodec::fileName(base::Uuid::random()), std::move(bytes)};
    };
    std::vector<Damage> garbage = damages(running());
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"binary", std::string("\0\1\2\xff\xfe\0", 6)},
        {"plain text", "这不是记录"},
        {"an array", "[]"},
        {"null", "null"},
        {"nested past any depth", std::string(100000, '[')},
        {"not UTF-8", replaced(sound, "整理", "\xff\xfe\xfd")},
        {"a NUL inside", replaced(sound, "\"kind\"", std::string("\"k\0nd\"", 6))},
        {"bytes after the record", sound + "garbage"},
        {"two records", sound + sound},
        {"a cursor past any number",
         replaced(sound, "\"cursor\":0", "\"cursor\":99999999999999999999")},
        {"a schema in words", replaced(sound, "\"schema\":1", "\"schema\":\"1\"")},
        {"a negative schema", replaced(sound, "\"schema\":1", "\"schema\":-1")},
        {"a date as a number", replaced(sound, "\"createdAt\":\"", "\"createdAt\":1,\"x\":\"")},
    };
    for (const auto& [what, bytes] : texts) {
        Damage damage = named(bytes);
        damage.what = what;
        garbage.push_back(std::move(damage));
    }

    // Read one by one.
    for (const Damage& damage : garbage) {
        SCOPED_TRACE(damage.what);
        fs::remove_all(folder("history"));
        const fs::path url = folder("history") / damage.file;
        writeFile(url, damage.bytes);
        std::vector<std::string> told;
        auto hook = std::make_shared<const ChangeJournal::HistoryDiagnostic>(
            [&](const std::string& message) { told.push_back(message); });
        base::ScopedLogCapture quiet;
        ChangeJournal::historyDiagnostic().withValue(hook, [&] {
            auto held = journal->enter();
            EXPECT_EQ(journal->readHistory(held, url), std::nullopt);
        });
        const auto names = namesIn(folder("history"));
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].starts_with(fs::path(damage.file).stem().string() + "-") &&
                    names[0].ends_with(".corrupt"))
            << names[0];
        EXPECT_EQ(readFile(folder("history") / names[0]), damage.bytes);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_TRUE(told[0].starts_with("history 记录已隔离：" + damage.file + " → " + names[0]));
    }

    // All at once, beside a sound record, by the pruning of a change: the sound record
    // still counts, the garbage is set aside, and no blob goes while it lies there.
    fs::remove_all(folder("history"));
    writeFile(folder("history") / LegacyRecordCodec::fileName(base.id), sound);
    for (const Damage& damage : garbage)
        writeFile(folder("history") / damage.file, damage.bytes);
    const std::string key(64, 'e');
    writeFile(folder("blobs") / key, "unreferenced");
    ChangeRecord next = running();
    next.status = Status::intent;
    next.steps[0].status = StepStatus::pending;
    next.steps.pop_back();
    base::ScopedLogCapture quiet;
    ChangeRecord done;
    {
        auto held = journal->enter();
        done = journal->executeRecord(held, next.id, next.kind, {}, {},
                                      [&](ChangeJournal::Held&) { return next; });
    }
    EXPECT_EQ(done.sequence, 42);
    const auto names = namesIn(folder("history"));
    std::set<std::string> files;
    for (const Damage& damage : garbage)
        files.insert(damage.file);
    EXPECT_EQ(
        std::ranges::count_if(names, [](const std::string& n) { return n.ends_with(".corrupt"); }),
        static_cast<std::ptrdiff_t>(files.size()));
    EXPECT_NE(std::ranges::find(names, LegacyRecordCodec::fileName(base.id)), names.end());
    EXPECT_NE(std::ranges::find(names, LegacyRecordCodec::fileName(next.id)), names.end());
    EXPECT_TRUE(fs::exists(folder("blobs") / key));
}

TEST_F(DamagedRecordTest, ARecordOfANewerVeltoIsNeverSetAsideAndStopsTheJournalWithItsText) {
    const auto newer = [](const ChangeRecord& record) {
        return replaced(LegacyRecordCodec::encode(record), "\"schema\":1", "\"schema\":3");
    };
    const auto expectNewer = [](const std::optional<PackageFormatError>& error,
                                const fs::path& url) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), PackageFormatError::Kind::requiresNewerApp);
        EXPECT_EQ(error->userMessage(), "需要更新 Velto 才能打开这些资料。\n位置：" + url.native() +
                                            "\nchangelog.schema：3，当前支持：2。");
    };

    // In "active/": recovery stops with the text, and the file stays as it is.
    const ChangeRecord active = running();
    const fs::path activeFile = folder("active") / LegacyRecordCodec::fileName(active.id);
    writeFile(activeFile, newer(active));
    expectNewer(errorOf<PackageFormatError>([&] { recover(); }), activeFile);
    EXPECT_EQ(readFile(activeFile), newer(active));
    EXPECT_FALSE(fs::exists(folder("attention")));
    EXPECT_FALSE(fs::exists(library / "one.md"));
    {
        auto held = journal->enter();
        EXPECT_FALSE(journal->state(held).prepared);
    }
    fs::remove(activeFile);
    recover();

    // In "history/": reading it back and pruning stop with it, nothing moved or deleted.
    startOver();
    const ChangeRecord old = finished(ChangeJournal::Date::clock::now() - std::chrono::days(60));
    const fs::path oldFile = folder("history") / LegacyRecordCodec::fileName(old.id);
    writeFile(oldFile, LegacyRecordCodec::encode(old));
    const ChangeRecord history = finished(ChangeJournal::Date::clock::now());
    const fs::path historyFile = folder("history") / LegacyRecordCodec::fileName(history.id);
    writeFile(historyFile, newer(history));
    const std::string key(64, 'e');
    writeFile(folder("blobs") / key, "unreferenced");
    {
        auto held = journal->enter();
        expectNewer(errorOf<PackageFormatError>([&] { journal->readHistory(held, historyFile); }),
                    historyFile);
        expectNewer(errorOf<PackageFormatError>(
                        [&] { journal->prune(held, ChangeJournal::Date::clock::now()); }),
                    historyFile);
    }
    EXPECT_EQ(readFile(historyFile), newer(history));
    EXPECT_TRUE(fs::exists(oldFile));
    EXPECT_TRUE(fs::exists(folder("blobs") / key));
    EXPECT_EQ(namesIn(folder("history")).size(), 2u);
}

}  // namespace
}  // namespace velto::core::damagedrecords
