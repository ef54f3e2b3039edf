// Somebody swaps a symbolic link or a FIFO into a path of a running change, between two of
// its steps: the change never reaches through the link outside the library, never waits on
// the FIFO, and stops instead of completing; the recovery of a fresh journal afterwards
// neither.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalIdentity.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::swappedpaths {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::test::readFile;
using velto::test::writeFile;
using Kind = JournalOperation::Kind;
using Point = JournalTestHooks::Point;
using Status = ChangeRecord::Status;
using StepStatus = ChangeStep::Status;

constexpr const char* kBubble = "5A4C3B2A-1D0E-4F9A-8B7C-6D5E4F3A2B1C";

// Every entry below `top`, links not followed, with its kind and, for a file, its digest.
std::map<std::string, std::string> treeOf(const fs::path& top) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string key = fs::relative(it->path(), top).native();
        const fs::file_status status = it->symlink_status();
        if (status.type() == fs::file_type::regular) {
            tree[key] = storage::ContentHash::sha256(readFile(it->path()));
        } else if (status.type() == fs::file_type::directory) {
            tree[key] = "folder";
        } else {
            tree[key] = "other";
        }
    }
    return tree;
}

void makeFifo(const fs::path& at) {
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
}

// Runs `body` on a thread of its own; when it still runs after a long while it is taken to
// wait on one of `fifos`, which are then opened from here so that it comes back.
void watched(const std::vector<fs::path>& fifos, const std::function<void()>& body) {
    auto running = std::async(std::launch::async, [&] {
        base::ScopedLogCapture quiet;
        try {
            body();
        } catch (const std::exception&) {
            // A stopped change reports itself; what is left on disk is judged by the caller.
        }
    });
    if (running.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the journal waits on a FIFO";
        for (const fs::path& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    running.get();
}

class SwappedPathTest : public ::testing::Test, protected test::JournalFixture {
protected:
    fs::path outside() const { return dir / "outside"; }

    // The library and the folder outside it as every case starts.
    void layOut() {
        fs::remove_all(library);
        fs::remove_all(outside());
        fs::remove_all(dir / "away");
        fs::remove_all(dir / "trash" / "files");
        fs::create_directories(dir / "trash" / "files");
        writeFile(library / "src.txt", "source");
        writeFile(library / "old.txt", "old");
        fs::create_directories(library / "Empty");
        writeFile(library / "Bub" / ".velto-id", std::string(kBubble) + "\n");
        writeFile(library / "Bub" / "memo.md", "memo");
        writeFile(outside() / "secret.txt", "secret");
        writeFile(outside() / "folder" / "inner.txt", "inner");
        fs::create_directories(outside() / "emptydir");
        fs::create_directories(dir / "away");
    }

    // A folder made, a file written into it, a file and a Bubble moved into it, a file
    // trashed and a folder removed.
    ChangeRecord planned() const {
        JournalOperation move =
            test::operation(Kind::move, library / "src.txt", library / "A" / "moved.txt");
        move.identity = JournalIdentity::read(library / "src.txt", *disk);
        JournalOperation bubble =
            test::operation(Kind::move, library / "Bub", library / "A" / "Bub");
        bubble.identity = JournalIdentity::read(library / "Bub", *disk);
        JournalOperation trash = test::operation(Kind::trash, library / "old.txt");
        trash.identity = JournalIdentity::read(library / "old.txt", *disk);
        std::vector<ChangeStep> steps;
        for (JournalOperation op : {test::operation(Kind::mkdir, library / "A" / ""),
                                    test::writing(library / "A" / "note.md", "hello"), move, bubble,
                                    trash, test::operation(Kind::rmdir, library / "Empty")}) {
            steps.push_back(test::stepOf(std::move(op), StepStatus::pending));
        }
        ChangeRecord record = test::recordOf(std::move(steps));
        record.kind = ChangeKind::organize;
        record.cursor = 0;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = library.string();
        return record;
    }

    fs::path in(const char* folder, const base::Uuid& id) const {
        return journalFolder() / folder / LegacyRecordCodec::fileName(id);
    }

    std::vector<std::string> temporariesIn(const fs::path& top) const {
        std::vector<std::string> found;
        for (auto it = fs::recursive_directory_iterator(top);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().native().ends_with(".tmp")) found.push_back(it->path().native());
        }
        return found;
    }
};

TEST_F(SwappedPathTest, ALinkOrAFifoSwappedInBetweenStepsIsNeitherFollowedNorWaitedOn) {
    const fs::path A = library / "A";
    struct Case {
        const char* name;
        std::int64_t after;  // the step after which the swap happens
        std::function<void()> swap;
        std::vector<fs::path> fifos;
    };
    const std::vector<Case> cases = {
        {"the folder written into is a link",
         0,
         [&] {
             fs::remove(A);
             fs::create_directory_symlink(outside(), A);
         },
         {}},
        {"the file to write is a FIFO", 0, [&] { makeFifo(A / "note.md"); }, {A / "note.md"}},
        {"the file to move is a link",
         1,
         [&] {
             fs::remove(library / "src.txt");
             fs::create_symlink(outside() / "secret.txt", library / "src.txt");
         },
         {}},
        {"the file to move is a FIFO",
         1,
         [&] {
             fs::remove(library / "src.txt");
             makeFifo(library / "src.txt");
         },
         {library / "src.txt"}},
        {"the folder moved into is a link",
         1,
         [&] {
             fs::rename(A, dir / "away" / "A");
             fs::create_directory_symlink(outside(), A);
         },
         {}},
        {"the Bubble went outside and a link leads to it",
         2,
         [&] {
             fs::rename(library / "Bub", outside() / "Bub");
             fs::create_directory_symlink(outside(), library / "Link");
         },
         {}},
        {"the item to trash is a link to a folder",
         3,
         [&] {
             fs::remove(library / "old.txt");
             fs::create_directory_symlink(outside() / "folder", library / "old.txt");
         },
         {}},
        {"the folder to remove is a link",
         4,
         [&] {
             fs::remove(library / "Empty");
             fs::create_directory_symlink(outside() / "emptydir", library / "Empty");
         },
         {}},
        {"the folder to remove is a FIFO",
         4,
         [&] {
             fs::remove(library / "Empty");
             makeFifo(library / "Empty");
         },
         {library / "Empty"}},
    };

    // Undisturbed, the change runs to its end.
    journal.reset();
    layOut();
    journal = make();
    {
        const ChangeRecord record = planned();
        auto held = journal->enter();
        EXPECT_EQ(journal
                      ->executeRecord(held, record.id, record.kind, {}, {},
                                      [&](ChangeJournal::Held&) { return record; })
                      .status,
                  Status::completed);
        EXPECT_EQ(readFile(A / "Bub" / "memo.md"), "memo");
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = journalFolder();
        journal.reset();
        fs::remove_all(folder);
        layOut();
        journal = make();
        const ChangeRecord record = planned();
        std::optional<std::map<std::string, std::string>> outsideAfterSwap;
        journal->testHooks()->setHandler([&](const Point& point) {
            if (point == Point::done(c.after) && !outsideAfterSwap) {
                c.swap();
                outsideAfterSwap = treeOf(outside());
            }
        });
        watched(c.fifos, [&] {
            auto held = journal->enter();
            journal->executeRecord(held, record.id, record.kind, {}, {},
                                   [&](ChangeJournal::Held&) { return record; });
        });
        journal->testHooks()->setHandler({});
        ASSERT_TRUE(outsideAfterSwap);
        EXPECT_EQ(treeOf(outside()), *outsideAfterSwap);
        EXPECT_EQ(readFile(outside() / "secret.txt"), "secret");
        EXPECT_TRUE(temporariesIn(library).empty());

        EXPECT_FALSE(fs::exists(in("active", record.id)));
        const fs::path file = fs::exists(in("history", record.id)) ? in("history", record.id)
                                                                   : in("attention", record.id);
        ASSERT_TRUE(fs::exists(file));
        EXPECT_NE(LegacyRecordCodec::read(file, *disk).status, Status::completed);

        // A journal that starts afresh over what was left neither.
        journal = make();
        watched(c.fifos, [&] {
            auto held = journal->enter();
            journal->recover(held);
        });
        EXPECT_EQ(treeOf(outside()), *outsideAfterSwap);
    }
}

}  // namespace
}  // namespace velto::core::swappedpaths
