// What a journal folder holds after the journal has worked in it: the exact names of its
// files and the permission bits they get whatever the process's file-creation mask.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::folderlayout {
namespace {

namespace fs = std::filesystem;
using Durability = JournalFile::Durability;
using StepStatus = ChangeStep::Status;

mode_t modeOf(const fs::path& url) {
    struct ::stat status {};
    EXPECT_EQ(::lstat(url.c_str(), &status), 0) << url;
    return status.st_mode;
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The id in upper-case UUID text, spelled here without the journal's help.
std::string upperCase(const base::Uuid& id) {
    std::string text = id.lowercaseString();
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Sets the file-creation mask for a scope: with none, every bit a file is created with shows.
class Umask {
public:
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t previous_;
};

class JournalFolderLayoutTest : public ::testing::Test, protected test::JournalFixture {
protected:
    ChangeRecord planned(const std::vector<JournalOperation>& operations) const {
        std::vector<ChangeStep> steps;
        for (const JournalOperation& op : operations)
            steps.push_back(test::stepOf(op, StepStatus::pending));
        ChangeRecord record = test::recordOf(std::move(steps));
        record.kind = ChangeKind::organize;
        record.cursor = 0;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = library.string();
        return record;
    }
};

TEST_F(JournalFolderLayoutTest, AFinishedChangeLeavesItsRecordAndBlobForTheOwnerAlone) {
    const std::string large(ChangeJournal::kInlineContentLimit + 1, 'L');
    const ChangeRecord record = planned(
        {test::writing(library / "large.bin", large), test::writing(library / "a.md", "a")});
    {
        const Umask open(0);
        auto held = journal->enter();
        (void)journal->executeRecord(held, record.id, record.kind, {}, {},
                                     [&](ChangeJournal::Held&) { return record; });
    }

    const fs::path folder = journalFolder();
    EXPECT_TRUE(S_ISDIR(modeOf(folder)));
    EXPECT_EQ(modeOf(folder) & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(modeOf(folder / ".lock")));
    EXPECT_EQ(modeOf(folder / ".lock") & 07777, 0600u);

    const std::string recordName = upperCase(record.id) + ".json";
    EXPECT_TRUE(std::regex_match(recordName, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"
                                                        "\\.json")));
    EXPECT_EQ(namesIn(folder / "history"), std::set<std::string>{recordName});
    EXPECT_EQ(modeOf(folder / "history" / recordName) & 07777, 0600u);
    EXPECT_TRUE(namesIn(folder / "active").empty());

    const std::string key = storage::ContentHash::sha256(large);
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(namesIn(folder / "blobs"), std::set<std::string>{key});
    EXPECT_EQ(modeOf(folder / "blobs" / key) & 07777, 0600u);
    EXPECT_EQ(velto::test::readFile(folder / "blobs" / key), large);

    // No write left a temporary behind.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(JournalFolderLayoutTest, ACompanionAndAParkedRecordAreNamedAfterTheRecordFile) {
    ChangeRecord record = planned({test::operation(JournalOperation::Kind::mkdir, library / "A"),
                                   test::operation(JournalOperation::Kind::mkdir, library / "B")});
    record.kind = ChangeKind::migrate;
    record.initiator = ChangeInitiator::system;
    record.schema = 2;
    record.migrationCheckpoint = true;
    record.status = ChangeRecord::Status::running;
    const std::string recordName = upperCase(record.id) + ".json";
    const fs::path active = journalFolder() / "active";

    const Umask open(0);
    auto held = journal->enter();
    journal->save(held, record, Durability::full);
    record.cursor = 1;
    journal->save(held, record, Durability::barrier);
    EXPECT_EQ(namesIn(active), (std::set<std::string>{recordName, recordName + ".checkpoint"}));
    EXPECT_EQ(modeOf(active / recordName) & 07777, 0600u);
    EXPECT_EQ(modeOf(active / (recordName + ".checkpoint")) & 07777, 0600u);

    journal->stop(held, record, JournalError::busy(), true);
    EXPECT_TRUE(namesIn(active).empty());
    EXPECT_EQ(namesIn(journalFolder() / "attention"), std::set<std::string>{recordName});
    EXPECT_EQ(modeOf(journalFolder() / "attention" / recordName) & 07777, 0600u);
}

}  // namespace
}  // namespace velto::core::folderlayout
