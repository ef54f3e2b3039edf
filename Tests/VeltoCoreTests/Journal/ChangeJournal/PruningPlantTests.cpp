// Pruning with something other than a record file planted under a record's name: symbolic
// links (to a record, to a folder, to nothing) and FIFOs. A record file that cannot be read
// stops the prune with an error: in "history/" before anything is deleted, in "active/" and
// "attention/" before any blob goes. In "blobs/" such an entry is removed as an entry. Nothing
// behind a link is read, moved or deleted, and no FIFO is ever waited on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"

namespace velto::core::pruningplants {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::test::readFile;
using velto::test::writeFile;
using Kind = JournalOperation::Kind;

enum class Plant { linkToRecord, linkToFolder, danglingLink, fifo };

const char* nameOf(Plant plant) {
    switch (plant) {
        case Plant::linkToRecord:
            return "a link to a record";
        case Plant::linkToFolder:
            return "a link to a folder";
        case Plant::danglingLink:
            return "a dangling link";
        case Plant::fifo:
            return "a FIFO";
    }
    return "?";
}

class PruningPlantTest : public ::testing::Test, protected test::JournalFixture {
protected:
    // A finished record dated `date` whose one step wrote the blob `blob`.
    ChangeRecord finished(ChangeJournal::Date date, const std::string& blob) const {
        ChangeRecord record;
        record.id = base::Uuid::random();
        record.kind = ChangeKind::organize;
        record.title = "整理";
        record.status = ChangeRecord::Status::completed;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(date);
        record.updatedAt = record.createdAt;
        record.finishedAt = record.createdAt;
        record.library.fileRoot = library.string();
        JournalOperation write;
        write.op = Kind::write;
        write.path = (library / "a.md").string();
        write.content = JournalContent{blob, std::nullopt, blob};
        record.steps.push_back(ChangeStep{0, write, ChangeStep::Status::done, {}, {}, write});
        record.cursor = 1;
        return record;
    }

    fs::path stored(const ChangeRecord& record, const char* folder) const {
        const fs::path url = journalFolder() / folder / LegacyRecordCodec::fileName(record.id);
        writeFile(url, LegacyRecordCodec::encode(record));
        return url;
    }

    void plant(Plant kind, const fs::path& at) const {
        fs::create_directories(at.parent_path());
        switch (kind) {
            case Plant::linkToRecord:
                fs::create_symlink(dir / "outside" / "record.json", at);
                break;
            case Plant::linkToFolder:
                fs::create_directory_symlink(dir / "outside", at);
                break;
            case Plant::danglingLink:
                fs::create_symlink(dir / "nowhere.json", at);
                break;
            case Plant::fifo:
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                break;
        }
    }

    // Prunes on a thread of its own; a prune that still runs after a long while is taken to
    // wait on `fifo`, which is then opened from here so that it comes back.
    void pruneWatched(const fs::path& fifo, const std::function<void()>& after) {
        auto pruning = std::async(std::launch::async, [&] {
            base::ScopedLogCapture quiet;
            auto held = journal->enter();
            journal->prune(held, ChangeJournal::Date::clock::now());
        });
        if (pruning.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the prune waits on " << fifo;
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        try {
            pruning.get();
            ADD_FAILURE() << "the prune went through";
        } catch (const JournalError& error) {
            EXPECT_NE(error.kind(), JournalError::Kind::invalidRecord);
        }
        after();
    }

    std::string key(char c) const { return std::string(64, c); }
    fs::path blob(char c) const { return journalFolder() / "blobs" / key(c); }
};

TEST_F(PruningPlantTest, APlantedRecordNameStopsThePruneAndNothingBehindItIsTouched) {
    const std::vector<Plant> plants = {Plant::linkToRecord, Plant::linkToFolder,
                                       Plant::danglingLink, Plant::fifo};
    for (const char* folder : {"history", "active", "attention"}) {
        for (const Plant kind : plants) {
            SCOPED_TRACE(testing::Message() << nameOf(kind) << " in " << folder);
            const fs::path folderBefore = journalFolder();
            journal.reset();
            fs::remove_all(folderBefore);
            fs::remove_all(dir / "outside");
            journal = make();
            const ChangeRecord outside = finished(ChangeJournal::Date::clock::now(), key('o'));
            writeFile(dir / "outside" / "record.json", LegacyRecordCodec::encode(outside));
            writeFile(dir / "outside" / "inner.txt", "inner");
            const ChangeRecord expired =
                finished(ChangeJournal::Date::clock::now() - std::chrono::days(40), key('b'));
            const fs::path expiredFile = stored(expired, "history");
            writeFile(blob('b'), "b");
            writeFile(blob('u'), "unreferenced");
            const fs::path planted =
                journalFolder() / folder / LegacyRecordCodec::fileName(base::Uuid::random());
            plant(kind, planted);

            pruneWatched(planted, [&] {
                // A planted history file stops the prune before it deletes anything; one in
                // the live folders before any blob goes.
                EXPECT_EQ(fs::exists(expiredFile), std::string_view(folder) == "history");
                EXPECT_TRUE(fs::exists(blob('b')));
                EXPECT_TRUE(fs::exists(blob('u')));
                EXPECT_NE(fs::symlink_status(planted).type(), fs::file_type::not_found);
                EXPECT_EQ(fs::symlink_status(planted).type(),
                          kind == Plant::fifo ? fs::file_type::fifo : fs::file_type::symlink);
                EXPECT_EQ(readFile(dir / "outside" / "record.json"),
                          LegacyRecordCodec::encode(outside));
                EXPECT_EQ(readFile(dir / "outside" / "inner.txt"), "inner");
                // Nothing was set aside as damaged in its place.
                for (const auto& entry : fs::directory_iterator(planted.parent_path()))
                    EXPECT_FALSE(entry.path().native().ends_with(".corrupt")) << entry.path();
            });
        }
    }
}

TEST_F(PruningPlantTest, LinksAndFifosInTheBlobFolderGoAsEntriesNeverFollowed) {
    writeFile(dir / "outside" / "target.bin", "target");
    const ChangeRecord kept = finished(ChangeJournal::Date::clock::now(), key('k'));
    stored(kept, "history");
    writeFile(blob('k'), "k");
    const fs::path blobs = journalFolder() / "blobs";
    fs::create_symlink(dir / "outside" / "target.bin", blobs / "x.json");
    fs::create_directory_symlink(dir / "outside", blobs / key('d'));
    ASSERT_EQ(::mkfifo((blobs / "y.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((blobs / key('f')).c_str(), 0600), 0);

    auto pruning = std::async(std::launch::async, [&] {
        auto held = journal->enter();
        journal->prune(held, ChangeJournal::Date::clock::now());
    });
    if (pruning.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the prune waits on a FIFO";
        for (const fs::path& fifo : {blobs / "y.json", blobs / key('f')}) {
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    pruning.get();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(blobs))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{key('k')});
    EXPECT_EQ(readFile(dir / "outside" / "target.bin"), "target");
    EXPECT_TRUE(fs::exists(dir / "outside"));
}

}  // namespace
}  // namespace velto::core::pruningplants
