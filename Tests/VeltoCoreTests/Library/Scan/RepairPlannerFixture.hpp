#pragma once

// A repair planner over a real record journal: the writer run hands every plan to the Bubble
// store's submitter, so plans really run on disk; batches switch the journal's batching flag
// and prune it once at their end. The plans that ran, and every command, are kept for the
// test to read.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../Journal/ChangeJournal/JournalFixture.hpp"
#include "../../Store/NoIntegrity.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoCore/Journal/ChangeJournal/LegacyChangeSubmitter.hpp"
#include "VeltoCore/Journal/Writer/ExecutionScope.hpp"
#include "VeltoCore/Library/Scan/RepairPlanner.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core::test {

class JournalWriterRun final : public ExecutionScope {
public:
    explicit JournalWriterRun(std::shared_ptr<ChangeJournal> journal)
        : journal_(journal), submitter_(std::move(journal)) {}

    ChangeOutcome execute(const ChangePlan& plan) override {
        log.push_back("execute");
        if (failure) {
            std::exception_ptr error = failure(plan);
            if (error) std::rethrow_exception(error);
        }
        if (recordOnly) {
            executed.push_back(plan);
            return ChangeOutcome{.id = plan.id};
        }
        ChangeOutcome outcome = submitter_.submit(plan, std::nullopt, nullptr, {});
        executed.push_back(plan);
        return outcome;
    }
    void beginBatch() override {
        log.push_back("beginBatch");
        ChangeJournal& journal = *journal_;
        journal.async([&](ChangeJournal::Held& held) { journal.state(held).migrationBatch = true; })
            .get();
    }
    void endBatch() override {
        log.push_back("endBatch");
        ChangeJournal& journal = *journal_;
        journal
            .async([&](ChangeJournal::Held& held) {
                journal.state(held).migrationBatch = false;
                journal.prune(held, journal.now());
            })
            .get();
    }

    const LegacyChangeSubmitter& submitter() const { return submitter_; }

    // Plans are kept without running them: for tests of how plans are composed, where running
    // hundreds of them would only measure the journal.
    bool recordOnly = false;
    // Asked before each plan runs; an error it answers fails that execution.
    std::function<std::exception_ptr(const ChangePlan&)> failure;
    std::vector<ChangePlan> executed;
    std::vector<std::string> log;

private:
    std::shared_ptr<ChangeJournal> journal_;
    LegacyChangeSubmitter submitter_;
};

class RepairPlannerFixture : public ::testing::Test, protected JournalFixture {
protected:
    RepairPlannerFixture()
        : run(std::shared_ptr<ChangeJournal>(journal.get(), [](ChangeJournal*) {})),
          now(*base::Iso8601::parse("2026-12-18T05:06:07Z")) {}

    BubbleStorage storage() const {
        return BubbleStorage::open(layout,
                                   storage::AtomicFile(storage::StorageEnvironment::system(disk)),
                                   std::make_shared<NoIntegrity>());
    }

    template <class Body>
    auto withPlanner(Body&& body) {
        return RepairPlanner::withScope(run, run.submitter().context(), storage(), now,
                                        std::forward<Body>(body));
    }
    ScanResolution resolve(ScanFinding finding) {
        return withPlanner([&](ScanRepairing& repairs) { return repairs.resolve(finding); }).first;
    }
    // A planner whose command channel reaches the same writer run, for operations that are
    // not part of the hook.
    RepairPlanner planner() {
        return RepairPlanner(
            run.submitter().context(), storage(), now,
            [this](const RepairPlanner::Command& command) {
                if (const auto* plan =
                        std::get_if<RepairPlanner::Command::Execute>(&command.value)) {
                    run.execute(plan->plan);
                }
            });
    }

    // A Bubble folder with its marker and an internal folder holding `meta` and a current
    // origin record.
    base::Uuid bubble(const std::string& name, const std::string& meta = "{}\n") {
        const base::Uuid uuid = base::Uuid::random();
        const std::filesystem::path folder = library / name;
        velto::test::writeFile(folder / ".velto-id", BubbleMarker::text(uuid));
        velto::test::writeFile(layout.meta(uuid), meta);
        BubbleOrigin origin;
        origin.folderURL = folder;
        origin.name = name;
        origin.lastSeen = now;
        velto::test::writeFile(layout.origin(uuid), origin.prettyJson());
        return uuid;
    }

    std::size_t historyCount() {
        auto held = journal->enter();
        return journal->records(held, "history").size();
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const ChangePlan& plan : run.executed)
            out.push_back(plan.title);
        return out;
    }
    static std::string day() { return "2026-12-18"; }

    JournalWriterRun run;
    PlanTime now;
};

}  // namespace velto::core::test
