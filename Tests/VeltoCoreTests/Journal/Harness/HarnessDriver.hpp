#pragma once

// How the crash harness carries a change through a journal and recovers the journal after the
// change was cut short. The harness judges only what these two entry points leave on disk.

#include <chrono>
#include <functional>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"

namespace velto::core::harness {

struct HarnessDriver {
    // Runs the record from its planned state to its end; a JournalAbort from the test hooks
    // leaves the journal without its writer lock and is thrown on.
    std::function<void(ChangeJournal&, ChangeRecord)> run;
    // Deals with every record an interrupted run left behind.
    std::function<void(ChangeJournal&)> recover;
    // Whether finishing and recovering clear the record files' write temporaries and the
    // record's emptied trash staging folders; the steps' own leftovers must be gone always.
    bool clearsRecordLeftovers = false;
};

namespace standin {

using Durability = JournalFile::Durability;
using Point = JournalTestHooks::Point;

inline void finish(ChangeJournal& journal, ChangeJournal::Held& held, ChangeRecord& record) {
    record.status = ChangeRecord::Status::completed;
    record.finishedAt = std::chrono::floor<std::chrono::microseconds>(PlanTime::clock::now());
    journal.save(held, record, Durability::full);
    journal.testHooks()->fire(Point::completed());
    journal.archive(held, record, "history");
}

template <class Body>
void abandoningOnAbort(ChangeJournal& journal, ChangeJournal::Held& held, Body&& body) {
    try {
        body();
    } catch (const JournalAbort&) {
        journal.abandonWriter(held);
        throw JournalAbort();
    }
}

inline void run(ChangeJournal& journal, ChangeRecord record) {
    auto held = journal.enter();
    abandoningOnAbort(journal, held, [&] {
        journal.acquireWriter(held);
        StepRunner runner = journal.runner(record);
        journal.validate(held, record, runner);
        journal.externalize(held, record);
        journal.save(held, record, Durability::full);
        journal.testHooks()->fire(Point::intent());
        record.status = ChangeRecord::Status::running;
        journal.forward(held, record, runner, StepRunner::Context::Execution::initial);
        finish(journal, held, record);
    });
}

// Unlike the real recovery, a record that never started is carried out, not kept: both leave
// every step before or after its effect.
inline void recover(ChangeJournal& journal) {
    auto held = journal.enter();
    abandoningOnAbort(journal, held, [&] {
        journal.acquireWriter(held);
        storage::FileSystem& files = *journal.paths().store.environment().fileSystem;
        for (const std::filesystem::path& url : journal.records(held, "active")) {
            ChangeRecord record = LegacyRecordCodec::read(url, files);
            if (record.status == ChangeRecord::Status::completed) {
                journal.archive(held, record, "history");
                continue;
            }
            StepRunner runner = journal.runner(record);
            journal.validate(held, record, runner);
            record.status = ChangeRecord::Status::running;
            journal.forward(held, record, runner, StepRunner::Context::Execution::resuming);
            finish(journal, held, record);
        }
    });
}

}  // namespace standin

// The driver every harness test runs. STAND-IN until change execution and crash recovery
// exist: replace it by {journal.execute(record), journal.recover(), clearsRecordLeftovers true}.
inline HarnessDriver harnessDriver() {
    return HarnessDriver{&standin::run, &standin::recover, false};
}

}  // namespace velto::core::harness
