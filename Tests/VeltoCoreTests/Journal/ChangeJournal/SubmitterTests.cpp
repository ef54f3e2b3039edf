#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/ChangeJournal/LegacyChangeSubmitter.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Library/Session/LibrarySessionError.hpp"
#include "VeltoCore/LibraryGate/LibraryGateError.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using velto::test::errorOf;
using velto::test::FsCall;
using velto::test::FsCallInfo;
using velto::test::writeFile;

std::string digestOf(std::string_view bytes) {
    return storage::ContentHash::sha256(bytes);
}

// The labels of the gate's live transaction leases.
std::vector<std::string> leaseLabels(const LibraryGate& gate) {
    std::vector<std::string> labels;
    const LibraryGateSnapshot snapshot = gate.snapshot();
    for (const auto& transaction : snapshot.transactions())
        labels.push_back(transaction.label());
    return labels;
}

class SubmitterTest : public ::testing::Test, protected test::JournalFixture {
protected:
    void check(const ChangeBasis& basis) {
        auto held = journal->enter();
        journal->checkBasis(held, basis);
    }
    ChangeBasis basisOf(std::map<fs::path, std::optional<std::string>> fingerprints) const {
        return ChangeBasis{journal->generation(), std::move(fingerprints)};
    }
    // The submitter over the fixture's journal, which outlives it.
    LegacyChangeSubmitter submitter(StepRunner::Recycle recycling = {}) {
        return LegacyChangeSubmitter(
            std::shared_ptr<ChangeJournal>(journal.get(), [](ChangeJournal*) {}),
            std::move(recycling));
    }
    ChangePlan emptyPlan() const {
        return ChangePlan(base::Uuid::random(), ChangeKind::create, "新建", ChangeInitiator::user,
                          PlanTime{});
    }
    fs::path libraryURL() const { return journal->paths().root.url(); }
};

// MARK: basis check

TEST_F(SubmitterTest, ABasisOfAnotherGenerationFailsBeforeAnyFileIsRead) {
    const fs::path file = libraryURL() / "a.md";
    writeFile(file, "a");
    disk->clear();
    const ChangeBasis basis{LibraryGeneration{base::Uuid::random()}, {{file, digestOf("a")}}};
    EXPECT_EQ(errorOf<LibrarySessionError>([&] { check(basis); }),
              LibrarySessionError::staleBasis());
    EXPECT_TRUE(disk->calls().empty());
}

TEST_F(SubmitterTest, EachFingerprintIsJudgedByWhatLiesAtItsPath) {
    const fs::path present = libraryURL() / "present.md";
    writeFile(present, "present");
    const fs::path folder = libraryURL() / "folder";
    fs::create_directory(folder);
    const fs::path fifo = libraryURL() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory_symlink(folder, libraryURL() / "link");

    const std::optional<std::string> none;
    const auto stale = LibrarySessionError::staleBasis();
    struct Case {
        const char* name;
        fs::path url;
        std::optional<std::string> expected;
        // Nothing: the check passes.
        std::optional<std::variant<LibrarySessionError, JournalError>> failure;
    } cases[] = {
        {"unchanged file", present, digestOf("present"), std::nullopt},
        {"changed file", present, digestOf("before"), stale},
        {"file that must not exist", present, none, stale},
        {"missing file that must not exist", libraryURL() / "missing.md", none, std::nullopt},
        {"vanished file", libraryURL() / "missing.md", digestOf("x"), stale},
        {"below a file, must not exist", present / "below.md", none, std::nullopt},
        {"below a file, expected", present / "below.md", digestOf("x"), stale},
        {"folder", folder, digestOf("x"), JournalError::conflict(folder)},
        {"folder that must not exist", folder, none, JournalError::conflict(folder)},
        {"fifo", fifo, digestOf("x"), JournalError::conflict(fifo)},
        {"link on the way", libraryURL() / "link" / "x.md", none,
         JournalError::unsafePath(libraryURL() / "link" / "x.md")},
        {"parent component", libraryURL() / ".." / "x.md", none,
         JournalError::unsafePath(libraryURL() / ".." / "x.md")},
        {"relative path", fs::path("x.md"), none, JournalError::unsafePath("x.md")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChangeBasis basis = basisOf({{c.url, c.expected}});
        if (!c.failure) {
            EXPECT_NO_THROW(check(basis));
        } else if (const auto* session = std::get_if<LibrarySessionError>(&*c.failure)) {
            EXPECT_EQ(errorOf<LibrarySessionError>([&] { check(basis); }), *session);
        } else {
            EXPECT_EQ(errorOf<JournalError>([&] { check(basis); }),
                      std::get<JournalError>(*c.failure));
        }
    }
}

TEST_F(SubmitterTest, EveryFingerprintMustHoldAndAllHoldingPasses) {
    const fs::path a = libraryURL() / "a.md";
    const fs::path b = libraryURL() / "b.md";
    writeFile(a, "a");
    writeFile(b, "b");
    EXPECT_NO_THROW(check(
        basisOf({{a, digestOf("a")}, {b, digestOf("b")}, {libraryURL() / "c.md", std::nullopt}})));
    EXPECT_NO_THROW(check(basisOf({})));
    EXPECT_EQ(errorOf<LibrarySessionError>([&] {
                  check(basisOf({{a, digestOf("a")}, {b, digestOf("a")}}));
              }),
              LibrarySessionError::staleBasis());
}

TEST_F(SubmitterTest, AFingerprintFindsItsFileUnderTheOtherUnicodeSpelling) {
    const std::string composed = "caf\u00e9.md";
    const std::string decomposed = "cafe\u0301.md";
    struct Case {
        const char* name;
        std::string onDisk;
        std::string asked;
    } cases[] = {
        {"composed on disk, decomposed asked", composed, decomposed},
        {"decomposed on disk, composed asked", decomposed, composed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = libraryURL() / c.onDisk;
        const fs::path asked = libraryURL() / c.asked;
        writeFile(file, "text");
        EXPECT_NO_THROW(check(basisOf({{asked, digestOf("text")}})));
        EXPECT_EQ(errorOf<LibrarySessionError>([&] {
                      check(basisOf({{asked, digestOf("other")}}));
                  }),
                  LibrarySessionError::staleBasis());
        // The file is there, whichever way its name is spelled.
        EXPECT_EQ(errorOf<LibrarySessionError>([&] {
                      check(basisOf({{asked, std::nullopt}}));
                  }),
                  LibrarySessionError::staleBasis());
        fs::remove(file);
    }
}

TEST_F(SubmitterTest, AFileThatCannotBeReadFailsWithTheJournalsErrorForIt) {
    const fs::path file = libraryURL() / "a.md";
    writeFile(file, "a");
    disk->setHook(
        [](const FsCallInfo& info) -> long { return info.call == FsCall::read ? -EIO : 0; });
    EXPECT_EQ(errorOf<JournalError>([&] {
                  check(basisOf({{file, digestOf("a")}}));
              }),
              JournalError::io(file, EIO));
}

// MARK: gate entry

TEST_F(SubmitterTest, ASubmissionHoldsItsOwnLeaseWhileItChecksAndEndsItOnFailure) {
    const fs::path file = libraryURL() / "a.md";
    writeFile(file, "a");
    std::vector<std::vector<std::string>> seen;
    disk->setHook([&](const FsCallInfo& info) -> long {
        if (info.call == FsCall::statx || info.call == FsCall::openat2)
            seen.push_back(leaseLabels(*journal->gate()));
        return 0;
    });
    const auto failure = errorOf<LibrarySessionError>([&] {
        auto held = journal->enter();
        journal->submitLegacy(held, emptyPlan(), basisOf({{file, digestOf("b")}}), {}, {});
    });
    disk->setHook({});
    EXPECT_EQ(failure, LibrarySessionError::staleBasis());
    ASSERT_FALSE(seen.empty());
    for (const auto& labels : seen)
        EXPECT_EQ(labels, std::vector<std::string>{"submit"});
    EXPECT_TRUE(leaseLabels(*journal->gate()).empty());
}

TEST_F(SubmitterTest, ASubmissionInsideALeaseOfTheSameGateTakesNoOtherLease) {
    const fs::path file = libraryURL() / "a.md";
    writeFile(file, "a");
    std::vector<std::vector<std::string>> seen;
    disk->setHook([&](const FsCallInfo& info) -> long {
        if (info.call == FsCall::statx) seen.push_back(leaseLabels(*journal->gate()));
        return 0;
    });
    journal->gate()->withEntry("outer", [&] {
        const auto failure = errorOf<LibrarySessionError>([&] {
            submitter().submit(emptyPlan(), basisOf({{file, std::nullopt}}), nullptr, {});
        });
        EXPECT_EQ(failure, LibrarySessionError::staleBasis());
    });
    disk->setHook({});
    ASSERT_FALSE(seen.empty());
    for (const auto& labels : seen)
        EXPECT_EQ(labels, std::vector<std::string>{"outer"});
    EXPECT_TRUE(leaseLabels(*journal->gate()).empty());
}

TEST_F(SubmitterTest, ASubmissionWhileTheGateDrainsFailsAtOnceWithTheGatesError) {
    const fs::path file = libraryURL() / "a.md";
    writeFile(file, "a");
    // Only the gate can answer: the basis is stale and the plan's run would fail.
    const auto pause = journal->gate()->beginPause(LibraryGateSnapshot::Intent::move("/elsewhere"));
    disk->clear();
    EXPECT_EQ(errorOf<LibraryPaused>([&] {
                  submitter().submit(emptyPlan(),
                                     ChangeBasis{LibraryGeneration{base::Uuid::random()}, {}},
                                     nullptr, {});
              }),
              LibraryPaused::paused());
    EXPECT_EQ(errorOf<LibraryPaused>([&] {
                  submitter().prepare([](ScanRepairing&) {
                      ADD_FAILURE() << "the body ran while the gate was paused";
                      return std::pair{0, std::optional<ChangePlan>{}};
                  });
              }),
              LibraryPaused::paused());
    EXPECT_TRUE(disk->calls().empty());
    pause.cancel();
}

// MARK: submitter value

struct RecordingRecycler final : storage::Recycler {
    fs::path recycle(const fs::path& url) override {
        recycled.push_back(url);
        return "/trash/by-recycler" / url.filename();
    }
    std::vector<fs::path> receiptRoots() const override { return {}; }
    std::vector<fs::path> recycled;
};

TEST_F(SubmitterTest, AGivenRecyclerIsUsedBeforeTheSubmittersOwnTrash) {
    std::vector<fs::path> own;
    const LegacyChangeSubmitter withOwn = submitter([&](const fs::path& url) {
        own.push_back(url);
        return "/trash/by-submitter" / url.filename();
    });
    auto recycler = std::make_shared<RecordingRecycler>();

    const StepRunner::Recycle given = withOwn.recyclingFor(recycler);
    ASSERT_TRUE(given);
    EXPECT_EQ(given("/lib/a.md"), "/trash/by-recycler/a.md");
    EXPECT_EQ(recycler->recycled, std::vector<fs::path>{"/lib/a.md"});
    EXPECT_TRUE(own.empty());

    const StepRunner::Recycle fallback = withOwn.recyclingFor(nullptr);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback("/lib/b.md"), "/trash/by-submitter/b.md");
    EXPECT_EQ(own, std::vector<fs::path>{"/lib/b.md"});

    // Neither: the journal's own trash takes over.
    EXPECT_FALSE(submitter().recyclingFor(nullptr));
    // A copy is the same submitter.
    const LegacyChangeSubmitter copy = withOwn;
    EXPECT_EQ(copy.journal(), withOwn.journal());
    EXPECT_EQ(copy.recyclingFor(nullptr)("/lib/c.md"), "/trash/by-submitter/c.md");
}

TEST_F(SubmitterTest, TheContextIsTheJournalsLibraryAndStore) {
    const PlanContext context = submitter().context();
    EXPECT_EQ(context.root.url(), journal->paths().root.url());
    EXPECT_EQ(context.root.storageKey(), journal->paths().root.storageKey());
    EXPECT_EQ(context.layout.internalRoot, layout.internalRoot);
    ASSERT_TRUE(context.files);
    EXPECT_FALSE(context.outdated);
}

TEST_F(SubmitterTest, AStaleSubmissionFailsThroughTheSubmitterWithNothingWritten) {
    const fs::path file = libraryURL() / "a.md";
    writeFile(file, "a");
    EXPECT_EQ(errorOf<LibrarySessionError>([&] {
                  submitter().submit(emptyPlan(), basisOf({{file, digestOf("b")}}), nullptr,
                                     [](const ChangeOutcome&) {});
              }),
              LibrarySessionError::staleBasis());
    EXPECT_FALSE(fs::exists(journalFolder() / "active"));
}

// MARK: preparation

TEST_F(SubmitterTest, APreparationWithoutPlanGivesTheBodysValueAndNoOutcome) {
    std::vector<std::string> labels;
    const ChangePreparation<std::string> prepared = submitter().prepare([&](ScanRepairing&) {
        labels = leaseLabels(*journal->gate());
        return std::pair{std::string("looked"), std::optional<ChangePlan>{}};
    });
    EXPECT_EQ(prepared.value, "looked");
    EXPECT_FALSE(prepared.outcome);
    EXPECT_FALSE(prepared.changed);
    EXPECT_EQ(labels, std::vector<std::string>{"prepare"});
    EXPECT_TRUE(leaseLabels(*journal->gate()).empty());
}

TEST_F(SubmitterTest, APreparationIsChangedWhenAChangeWasRecordedMeanwhile) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> before;
        std::optional<std::int64_t> after;
        bool changed;
    } cases[] = {
        {"never counted", std::nullopt, std::nullopt, false},
        {"counted, nothing recorded", 4, 4, false},
        {"first change counted", std::nullopt, 1, true},
        {"one more change", 4, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = journal->enter();
        journal->state(held).lastSequence = c.before;
        const auto prepared = journal->prepareLegacy(held, [&](ScanRepairing&) {
            // What a repair that recorded a change leaves behind.
            journal->state(held).lastSequence = c.after;
            return std::optional<ChangePlan>{};
        });
        EXPECT_EQ(prepared.changed, c.changed);
        EXPECT_FALSE(prepared.outcome);
    }
}

TEST_F(SubmitterTest, ABodysFailureIsThrownAndItsLeaseEnded) {
    struct BodyFailure : std::runtime_error {
        BodyFailure() : std::runtime_error("body") {}
    };
    EXPECT_THROW(
        submitter().prepare([](ScanRepairing&) -> std::pair<int, std::optional<ChangePlan>> {
            throw BodyFailure();
        }),
        BodyFailure);
    EXPECT_TRUE(leaseLabels(*journal->gate()).empty());
}

}  // namespace
}  // namespace velto::core
