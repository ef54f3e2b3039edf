#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/FixupWorker/PathFixupWorker.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/Runner/JournalPlan.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoCoreTests/Journal/FixupWorker/FixupWorkerFixture.hpp"

namespace velto::core::fixuprewrite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::test::readFile;
using velto::test::writeFile;
using Candidate = PathFixupTicket::Candidate;
using Status = PathFixupTicket::Candidate::Status;

// HOME for the scope of a test, as the parser of "~/" reads it.
class ScopedHome {
public:
    explicit ScopedHome(const fs::path& home) {
        if (const char* old = std::getenv("HOME")) previous_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() {
        if (previous_) {
            ::setenv("HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> previous_;
};

class PathFixupRewriteTest : public ::testing::Test, protected test::FixupWorkerFixture {
protected:
    PathFixupRewriteTest() {
        a = bubble(library / "A");
        b = bubble(library / "B");
        writeFile(library / "B" / "data.csv", "1,2\n");
    }

    base::Uuid bubble(const fs::path& folder) {
        const base::Uuid uuid = base::Uuid::random();
        writeFile(folder / ".velto-id", BubbleMarker::text(uuid));
        writeFile(layout.directory(uuid) / "origin.json", origin(folder));
        return uuid;
    }

    static std::string origin(const fs::path& folder) {
        BubbleOrigin record;
        record.folderURL = folder;
        record.name = folder.filename().string();
        return record.prettyJson();
    }

    std::string root() const { return library.native(); }

    // Indexes the library, then renames B to C through the journal, which files a ticket;
    // the clock then moves on so that neither the documents nor the change are recent.
    fs::path renameB(const PathVariables& variables = {}) {
        {
            auto held = journal->enter();
            if (!variables.empty()) journal->configureReferences(held, variables);
            journal->rebuildReferences(held);
        }
        ChangeRecord record;
        record.id = base::Uuid::random();
        record.kind = ChangeKind::rename;
        record.title = "改名";
        record.initiator = ChangeInitiator::user;
        record.createdAt = std::chrono::floor<std::chrono::seconds>(journal->now());
        record.library.fileRoot = library.string();
        record.subjects = {b};
        record.fixups = {PathFixup{b, library / "B", library / "C"}};
        JournalPlan plan(record, journal->paths().store);
        plan.move(library / "B", library / "C");
        const std::string moved = origin(library / "C");
        plan.write(layout.directory(b) / "origin.json",
                   std::vector<std::uint8_t>(moved.begin(), moved.end()));
        {
            auto held = journal->enter();
            const ChangeRecord finished = journal->executeJournalPlan(held, plan);
            EXPECT_EQ(finished.status, ChangeRecord::Status::completed);
        }
        advance(3s);
        const auto tickets = worker->tickets();
        EXPECT_EQ(tickets.size(), 1u);
        return tickets.empty() ? fs::path() : tickets.front().first;
    }

    std::vector<ChangeRecord> fixupRecords() {
        std::vector<ChangeRecord> found;
        auto held = journal->enter();
        for (const fs::path& url : journal->records(held, "history")) {
            const std::optional<ChangeRecord> record = journal->readHistory(held, url);
            if (record && record->kind == ChangeKind::fixup) found.push_back(*record);
        }
        return found;
    }

    static std::optional<Candidate> candidateFor(const PathFixupTicket& ticket,
                                                 const fs::path& file) {
        for (const Candidate& candidate : *ticket.candidates) {
            if (candidate.path == file.string()) return candidate;
        }
        return std::nullopt;
    }

    base::Uuid a;
    base::Uuid b;
};

TEST_F(PathFixupRewriteTest,
       ARewriteIsOneFixupRecordWithOneWriteStepAndTheCandidateKeepsItsRepair) {
    const fs::path notes = library / "A" / "notes.md";
    const std::string before = "see " + root() + "/B/data.csv\n";
    writeFile(notes, before);
    ::chmod(notes.c_str(), 0640);
    const fs::path url = renameB();

    worker->pass();
    const std::string after = "see " + root() + "/C/data.csv\n";
    EXPECT_EQ(readFile(notes), after);

    const std::vector<ChangeRecord> records = fixupRecords();
    ASSERT_EQ(records.size(), 1u);
    const ChangeRecord& record = records.front();
    EXPECT_EQ(record.title, "修正旧路径「notes.md」");
    EXPECT_EQ(record.initiator, ChangeInitiator::system);
    EXPECT_EQ(record.subjects, std::vector<base::Uuid>{a});
    EXPECT_TRUE(record.fixups.empty());
    ASSERT_EQ(record.steps.size(), 1u);
    const JournalOperation& write = record.steps.front().args;
    EXPECT_EQ(write.op, JournalOperation::Kind::write);
    EXPECT_EQ(write.path, notes.native());
    EXPECT_EQ(write.content->sha256, storage::ContentHash::sha256(after));
    EXPECT_EQ(write.previous->sha256, storage::ContentHash::sha256(before));
    EXPECT_EQ(write.permissions, std::optional<std::uint16_t>(0640));
    EXPECT_EQ(fs::status(notes).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const PathFixupTicket ticket = readTicket(url);
    const std::optional<Candidate> fixed = candidateFor(ticket, notes);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->status, Status::fixed);
    EXPECT_EQ(fixed->recordID, record.id.uuidString());
    ASSERT_TRUE(fixed->fixedAt);
    ASSERT_TRUE(fixed->repairs);
    EXPECT_EQ(*fixed->repairs,
              (std::vector<Candidate::Repair>{{record.id.uuidString(), *fixed->fixedAt}}));
    EXPECT_EQ(ticket.status, PathFixupTicket::done);
}

TEST_F(PathFixupRewriteTest, AUserEditBetweenRewriteAndCommitIsNeverOverwritten) {
    const fs::path notes = library / "A" / "notes.md";
    writeFile(notes, "see " + root() + "/B/data.csv\n");
    const fs::path url = renameB();
    const std::string edited = "mine now: " + root() + "/B/data.csv and more\n";
    worker->set(PathFixupWorker::BeforeWrite([&](const fs::path& file) {
        if (file == notes) writeFile(notes, edited);
    }));

    const PathFixupSummary summary = worker->pass();
    EXPECT_EQ(readFile(notes), edited);
    EXPECT_TRUE(fixupRecords().empty());
    const std::optional<Candidate> deferred = candidateFor(readTicket(url), notes);
    ASSERT_TRUE(deferred);
    EXPECT_EQ(deferred->status, Status::pending);
    EXPECT_EQ(deferred->attempts, 1);
    EXPECT_EQ(summary.pendingFiles, 1);

    // The next visit starts from what the user wrote.
    worker->set(PathFixupWorker::BeforeWrite());
    advance(3s);
    worker->pass();
    EXPECT_EQ(readFile(notes), "mine now: " + root() + "/C/data.csv and more\n");
}

TEST_F(PathFixupRewriteTest, AFileChangedAMomentAgoIsRewrittenOnTheNextPass) {
    const fs::path notes = library / "A" / "notes.md";
    writeFile(notes, "see " + root() + "/B/data.csv\n");
    const fs::path url = renameB();
    touch(notes, -1);

    worker->pass();
    EXPECT_EQ(candidateFor(readTicket(url), notes)->status, Status::pending);
    EXPECT_EQ(candidateFor(readTicket(url), notes)->attempts, 1);

    advance(5s);
    worker->pass();
    EXPECT_EQ(candidateFor(readTicket(url), notes)->status, Status::fixed);
    EXPECT_EQ(readFile(notes), "see " + root() + "/C/data.csv\n");
}

TEST_F(PathFixupRewriteTest, ExactlyFourMebibytesAreRewritten) {
    const fs::path large = library / "A" / "large.md";
    std::string text = "see " + root() + "/B/data.csv\n";
    text +=
        std::string(static_cast<std::size_t>(PathFixupWorker::kMaximumBytes) - text.size(), 'x');
    writeFile(large, text);
    const fs::path url = renameB();

    worker->pass();
    EXPECT_EQ(candidateFor(readTicket(url), large)->status, Status::fixed);
    EXPECT_EQ(fs::file_size(large), static_cast<std::uintmax_t>(PathFixupWorker::kMaximumBytes));
}

TEST_F(PathFixupRewriteTest, IdenticalBytesAreUnchangedOrFixedWhenARecordRewroteThemBefore) {
    const fs::path notes = library / "A" / "notes.md";
    writeFile(notes, "see " + root() + "/B/data.csv\n");
    const fs::path url = renameB();
    worker->pass();
    const Candidate first = *candidateFor(readTicket(url), notes);
    ASSERT_EQ(first.status, Status::fixed);

    for (const bool rewrittenBefore : {true, false}) {
        SCOPED_TRACE(rewrittenBefore);
        PathFixupTicket ticket = readTicket(url);
        ticket.status = std::string(PathFixupTicket::pending);
        ticket.verifiedAt.reset();
        for (Candidate& candidate : *ticket.candidates) {
            candidate.status = Status::pending;
            if (!rewrittenBefore) {
                candidate.recordID.reset();
                candidate.fixedAt.reset();
                candidate.repairs.reset();
            }
        }
        ticket.write(url, journal->paths().store.environment());
        worker->pass();
        const Candidate again = *candidateFor(readTicket(url), notes);
        EXPECT_EQ(again.status, rewrittenBefore ? Status::fixed : Status::unchanged);
        EXPECT_EQ(again.recordID, rewrittenBefore ? first.recordID : std::nullopt);
    }
    EXPECT_EQ(fixupRecords().size(), 1u);
}

TEST_F(PathFixupRewriteTest, WithoutTheStoreAFileWaitsAndIsCounted) {
    const fs::path notes = library / "A" / "notes.md";
    writeFile(notes, "see " + root() + "/B/data.csv\n");
    const fs::path url = renameB();
    const auto orphan = makeWorker({});

    orphan->pass();
    EXPECT_EQ(candidateFor(readTicket(url), notes)->status, Status::pending);
    EXPECT_EQ(candidateFor(readTicket(url), notes)->attempts, 1);
    EXPECT_EQ(readFile(notes), "see " + root() + "/B/data.csv\n");
}

TEST_F(PathFixupRewriteTest, AFileOfABubbleInUseWaitsWithoutCounting) {
    const fs::path notes = library / "A" / "notes.md";
    writeFile(notes, "see " + root() + "/B/data.csv\n");
    const fs::path url = renameB();
    store->setActiveBubbles({a});

    worker->pass();
    EXPECT_EQ(candidateFor(readTicket(url), notes)->status, Status::pending);
    EXPECT_EQ(candidateFor(readTicket(url), notes)->attempts, 0);

    store->setActiveBubbles({});
    worker->pass();
    EXPECT_EQ(candidateFor(readTicket(url), notes)->status, Status::fixed);
}

// --- Verification ------------------------------------------------------------------------

TEST_F(PathFixupRewriteTest, AFileThatCannotBeRepairedIsAResidualWithTheRepairFailure) {
    const fs::path notes = library / "A" / "notes.md";
    writeFile(notes, "see " + root() + "/B/data.csv\n");
    const fs::path url = renameB();
    int refusals = 0;
    worker->set(PathFixupWorker::BeforeWrite([&](const fs::path&) {
        ++refusals;
        throw std::runtime_error("refused");
    }));

    worker->pass();
    // The visit and the one repair visit.
    EXPECT_EQ(refusals, 2);
    const PathFixupTicket ticket = readTicket(url);
    EXPECT_EQ(ticket.status, PathFixupTicket::residual);
    EXPECT_EQ(ticket.verificationPass, 1);
    EXPECT_TRUE(ticket.verifiedAt);
    ASSERT_TRUE(ticket.residuals);
    ASSERT_FALSE(ticket.residuals->empty());
    const std::optional<Candidate> failed = candidateFor(ticket, notes);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, Status::failed);
    for (const PathDiagnostic& residual : *ticket.residuals) {
        EXPECT_EQ(residual.file, notes.string());
        EXPECT_EQ(residual.reason, "补修失败：" + *failed->failure);
    }
    const fs::path residuals = journal->location().parent_path() / "diagnostics" / "residuals.json";
    ASSERT_TRUE(fs::exists(residuals));
    EXPECT_NE(readFile(residuals).find("补修失败："), std::string::npos);

    // Verified with findings: later passes leave it alone.
    worker->pass();
    EXPECT_EQ(refusals, 2);
}

TEST_F(PathFixupRewriteTest, ADeferredRepairVisitFinishesVerificationOnTheNextPass) {
    const fs::path notes = library / "A" / "notes.md";
    writeFile(notes, "see " + root() + "/B/data.csv\n");
    const fs::path url = renameB();
    // The first visit fails with the file just written, so the repair visit is put off.
    worker->set(PathFixupWorker::BeforeWrite([&](const fs::path&) {
        touch(notes, 0);
        throw std::runtime_error("refused");
    }));

    worker->pass();
    PathFixupTicket ticket = readTicket(url);
    EXPECT_EQ(ticket.status, PathFixupTicket::pending);
    EXPECT_EQ(ticket.verificationPass, 1);
    EXPECT_FALSE(ticket.verifiedAt);
    EXPECT_EQ(candidateFor(ticket, notes)->status, Status::pending);
    EXPECT_EQ(candidateFor(ticket, notes)->attempts, 1);

    worker->set(PathFixupWorker::BeforeWrite());
    advance(3s);
    worker->pass();
    ticket = readTicket(url);
    EXPECT_EQ(ticket.status, PathFixupTicket::done);
    EXPECT_EQ(ticket.verificationPass, 1);
    EXPECT_TRUE(ticket.verifiedAt);
    EXPECT_EQ(ticket.residuals, std::vector<PathDiagnostic>{});
    EXPECT_EQ(readFile(notes), "see " + root() + "/C/data.csv\n");
}

// --- The whole way, from a rename to a clean verification ---------------------------------

TEST_F(PathFixupRewriteTest, ARenamedBubbleIsFollowedInEverySpellingOfItsPath) {
    const ScopedHome home(dir);
    const std::string escaped = [&] {
        std::string text;
        for (const char c : root()) {
            if (c == '/') text += '\\';
            text += c;
        }
        return text;
    }();
    const fs::path folder = library / "A";
    // "café" with its accent decomposed: the name on disk is NFD.
    const std::string nfd = "cafe\xCC\x81.md";
    struct Document {
        fs::path file;
        std::string before;
        std::string after;
    };
    const std::vector<Document> documents{
        {folder / "absolute.md", "at " + root() + "/B/data.csv\n",
         "at " + root() + "/C/data.csv\n"},
        {folder / "home.md", "at ~/Library/B/data.csv\n", "at ~/Library/C/data.csv\n"},
        {folder / "url.md", "at file://" + root() + "/B/data.csv?q#f\n",
         "at file://" + root() + "/C/data.csv?q#f\n"},
        {folder / "relative.md", "at ../B/data.csv\n", "at ../C/data.csv\n"},
        {folder / "dotted.md", "at ./../B/data.csv\n", "at ./../C/data.csv\n"},
        {folder / "variable.md", "at $LIB/B/data.csv\n", "at $LIB/C/data.csv\n"},
        {folder / "escaped.json", "{\"at\": \"" + escaped + "\\/B\\/data.csv\"}\n",
         "{\"at\": \"" + escaped + "\\/C\\/data.csv\"}\n"},
        {folder / nfd, "at " + root() + "/B/data.csv\n", "at " + root() + "/C/data.csv\n"},
    };
    for (const Document& document : documents)
        writeFile(document.file, document.before);

    const fs::path url = renameB({{"$LIB", root()}});
    const PathFixupSummary summary = worker->pass();

    for (const Document& document : documents) {
        SCOPED_TRACE(document.file.filename().string());
        EXPECT_EQ(readFile(document.file), document.after);
    }
    // The NFD name was written in place, not beside itself in NFC.
    EXPECT_FALSE(fs::exists(folder / "caf\xC3\xA9.md"));

    EXPECT_EQ(worker->tickets().size(), 1u);
    const std::vector<ChangeRecord> records = fixupRecords();
    EXPECT_EQ(records.size(), documents.size());
    for (const ChangeRecord& record : records)
        EXPECT_EQ(record.steps.size(), 1u);

    const PathFixupTicket ticket = readTicket(url);
    EXPECT_EQ(ticket.status, PathFixupTicket::done);
    EXPECT_TRUE(ticket.verifiedAt);
    EXPECT_FALSE(ticket.verificationPass);
    EXPECT_EQ(ticket.residuals, std::vector<PathDiagnostic>{});
    EXPECT_EQ(summary.fixedFiles, static_cast<std::int64_t>(documents.size()));
    EXPECT_EQ(summary.pendingFiles, 0);
    EXPECT_TRUE(fs::exists(journal->location().parent_path() / "diagnostics" / "residuals.json"));
}

}  // namespace
}  // namespace velto::core::fixuprewrite

namespace velto::core::fixuprewrite {
namespace {

// --- The store's workers -------------------------------------------------------------------

class ScopedFixupSwitch {
public:
    explicit ScopedFixupSwitch(const char* value) {
        if (const char* old = std::getenv("VELTO_PATH_FIXUPS")) previous_ = old;
        if (value) {
            ::setenv("VELTO_PATH_FIXUPS", value, 1);
        } else {
            ::unsetenv("VELTO_PATH_FIXUPS");
        }
    }
    ~ScopedFixupSwitch() {
        if (previous_) {
            ::setenv("VELTO_PATH_FIXUPS", previous_->c_str(), 1);
        } else {
            ::unsetenv("VELTO_PATH_FIXUPS");
        }
    }

private:
    std::optional<std::string> previous_;
};

TEST_F(PathFixupRewriteTest, TheStoreKeepsOneWorkerPerLibraryWithItsTiming) {
    const std::shared_ptr<PathFixupWorker> first = store->fixupWorker(library);
    EXPECT_EQ(store->fixupWorker(library / "A" / ".."), first);
    EXPECT_EQ(first->journal(), journal);
    EXPECT_EQ(first->root(), journal->paths().root.url());
    const PathFixupTiming timing = BubbleStore::fixupTiming();
    EXPECT_EQ(timing.start, 1.5);
    EXPECT_EQ(timing.retry, 5);
    EXPECT_EQ(timing.quiet, 2);
    EXPECT_EQ(timing.idle, 1);
}

TEST_F(PathFixupRewriteTest, AQueuedTicketKicksTheLibrarysWorkerUnlessFixupsAreOff) {
    writeFile(library / "A" / "notes.md", "see " + root() + "/B/data.csv\n");
    {
        const ScopedFixupSwitch off("0");
        renameB();
        EXPECT_FALSE(store->fixupWorker(library)->isRunning());
    }
    const ScopedFixupSwitch on(nullptr);
    store->queueFixups(library);
    const std::shared_ptr<PathFixupWorker> kicked = store->fixupWorker(library);
    EXPECT_TRUE(kicked->isRunning());
    kicked->stop();
}

TEST_F(PathFixupRewriteTest, ABubbleThatStopsBeingActiveKicksTheWorkers) {
    const ScopedFixupSwitch on(nullptr);
    const std::shared_ptr<PathFixupWorker> idle = store->fixupWorker(library);
    store->setActiveBubbles({a});
    EXPECT_FALSE(idle->isRunning());
    store->setActiveBubbles({a, b});
    EXPECT_FALSE(idle->isRunning());
    store->setActiveBubbles({b});
    EXPECT_TRUE(idle->isRunning());
    idle->stop();
}

}  // namespace
}  // namespace velto::core::fixuprewrite
