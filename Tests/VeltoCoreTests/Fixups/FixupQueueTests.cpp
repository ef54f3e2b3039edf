#include "VeltoCore/Fixups/FixupQueue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoStorage/Files/SyncRecorder.hpp"

namespace velto::core::fixupqueue {
namespace {

namespace fs = std::filesystem;

// Notes the durability of every file sync asked for.
class FileSyncs : public storage::SyncRecorder {
public:
    storage::SyncAnswer requested(const fs::path&, const storage::SyncRequest& request) override {
        std::lock_guard lock(mutex_);
        if (request.kind == storage::SyncRequest::Kind::file)
            durabilities_.push_back(request.durability);
        return storage::SyncAnswer::dedicated;
    }
    std::vector<storage::Durability> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(durabilities_, {});
    }

private:
    std::mutex mutex_;
    std::vector<storage::Durability> durabilities_;
};

std::string ticketText(std::string_view id, std::string_view createdAt) {
    return R"({"recordID":")" + std::string(id) + R"(","createdAt":")" + std::string(createdAt) +
           R"(","status":"pending","pairs":[]})";
}

class FixupQueueTest : public ::testing::Test {
protected:
    FixupQueueTest() { fs::create_directories(folder); }

    std::vector<std::string> names(const std::vector<fs::path>& urls) const {
        std::vector<std::string> out;
        for (const fs::path& url : urls)
            out.push_back(url.filename().native());
        return out;
    }
    std::vector<std::string> ordered() const {
        std::vector<std::string> out;
        for (const auto& entry : queue.orderedTickets())
            out.push_back(entry.url.filename().native());
        return out;
    }

    velto::test::TempDir tempDir;
    fs::path dir = tempDir.path();
    fs::path folder = dir / "journal" / "fixups";
    std::shared_ptr<FileSyncs> syncs = std::make_shared<FileSyncs>();
    FixupQueue queue{folder, storage::StorageEnvironment::system(
                                 velto::test::realFileSystem(),
                                 storage::StorageEnvironment::SyncPolicy::recordOnly(syncs))};
};

TEST_F(FixupQueueTest, OnlyVisibleJsonFilesAreTickets) {
    for (const char* name : {"A.json", "B.json", ".hidden.json", "UPPER.JSON", "notes.jsonl",
                             ".velto-6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.tmp", "A.json.corrupt"})
        velto::test::writeFile(folder / name, ticketText("X", "2026-01-01T00:00:00Z"));
    std::vector<std::string> listed = names(queue.listTickets());
    std::ranges::sort(listed);
    EXPECT_EQ(listed, (std::vector<std::string>{"A.json", "B.json"}));

    // No folder: no tickets, and nothing to read.
    const FixupQueue missing(dir / "none", queue.environment());
    EXPECT_TRUE(missing.listTickets().empty());
    EXPECT_TRUE(missing.orderedTickets().empty());
}

TEST_F(FixupQueueTest, TicketsComeOldestFirstAndByNameWhenCreatedTogether) {
    velto::test::writeFile(folder / "A.json", ticketText("A", "2026-01-01T10:01:00Z"));
    velto::test::writeFile(folder / "B.json", ticketText("B", "2026-01-01T10:00:00Z"));
    velto::test::writeFile(folder / "D.json", ticketText("D", "2026-01-01T10:00:00Z"));
    velto::test::writeFile(folder / "C.json", ticketText("C", "2026-01-01T18:00:00+08:00"));
    EXPECT_EQ(ordered(), (std::vector<std::string>{"B.json", "C.json", "D.json", "A.json"}));
}

TEST_F(FixupQueueTest, ADamagedTicketIsSetAsideAndTheQueueGoesOn) {
    velto::test::writeFile(folder / "A.json", ticketText("A", "2026-01-01T10:00:00Z"));
    velto::test::writeFile(folder / "B.json", "not a ticket");
    velto::test::writeFile(folder / "C.json", ticketText("C", "2026-01-01T09:00:00Z"));
    base::ScopedLogCapture log;
    const PathFixupTicket::Reading reading = queue.readTickets();
    EXPECT_TRUE(log.contains("B.json.corrupt"));
    std::vector<std::string> read;
    for (const auto& entry : reading.tickets)
        read.push_back(entry.url.filename().native());
    EXPECT_EQ(read, (std::vector<std::string>{"C.json", "A.json"}));
    ASSERT_EQ(reading.setAside.size(), 1u);
    EXPECT_EQ(reading.setAside[0].url, folder / "B.json");
    EXPECT_EQ(reading.setAside[0].movedTo, folder / "B.json.corrupt");
    EXPECT_EQ(velto::test::readFile(folder / "B.json.corrupt"), "not a ticket");
    EXPECT_EQ(ordered(), (std::vector<std::string>{"C.json", "A.json"}));
}

TEST_F(FixupQueueTest, ANewTicketIsFullyFlushedAndARewriteOnlyOrdered) {
    PathFixupTicket ticket = PathFixupTicket::decoded(ticketText("R", "2026-01-01T10:00:00Z"));
    const fs::path url = folder / "R.json";
    queue.writeTicket(ticket, url);
    EXPECT_EQ(syncs->take(), std::vector<storage::Durability>{storage::Durability::full});
    EXPECT_EQ(velto::test::readFile(url), ticket.encoded());
    EXPECT_EQ(fs::status(url).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ticket.settleStatus(ticket.creationTime());
    queue.writeTicket(ticket, url);
    EXPECT_EQ(syncs->take(), std::vector<storage::Durability>{storage::Durability::barrier});
    EXPECT_EQ(PathFixupTicket::decoded(velto::test::readFile(url)).status, PathFixupTicket::done);
}

TEST_F(FixupQueueTest, AWriteMakesTheQueuesFolderButNotItsParent) {
    const PathFixupTicket ticket =
        PathFixupTicket::decoded(ticketText("R", "2026-01-01T10:00:00Z"));
    fs::remove_all(folder);
    queue.writeTicket(ticket, folder / "R.json");
    EXPECT_TRUE(fs::is_regular_file(folder / "R.json"));

    fs::remove_all(dir / "journal");
    const auto error =
        velto::test::errorOf<JournalError>([&] { queue.writeTicket(ticket, folder / "R.json"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::io);
    EXPECT_FALSE(fs::exists(dir / "journal"));
}

TEST_F(FixupQueueTest, ALinkOnTheWayIsRefused) {
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    velto::test::writeFile(elsewhere / "A.json", ticketText("A", "2026-01-01T10:00:00Z"));
    fs::remove_all(folder);
    fs::create_directory_symlink(elsewhere, folder);
    const PathFixupTicket ticket =
        PathFixupTicket::decoded(ticketText("R", "2026-01-01T10:00:00Z"));

    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { (void)queue.listTickets(); }, [&] { (void)queue.orderedTickets(); },
             [&] { queue.writeTicket(ticket, folder / "R.json"); }}) {
        const auto error = velto::test::errorOf<JournalError>(attempt);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velto::core::fixupqueue
