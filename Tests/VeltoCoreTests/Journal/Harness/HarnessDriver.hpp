#pragma once

// How the crash harness carries a change through a journal and recovers the journal after the
// change was cut short. The harness judges only what these two entry points leave on disk.

#include <functional>
#include <utility>
#include <vector>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/Runner/JournalPlan.hpp"

namespace velto::core::harness {

// A composed change: its record, and the file bodies its preparation stores as blobs.
struct HarnessChange {
    HarnessChange(ChangeRecord record, std::vector<JournalPlan::FileBody> bodies = {})
        : record(std::move(record)), bodies(std::move(bodies)) {}

    ChangeRecord record;
    std::vector<JournalPlan::FileBody> bodies;
};

struct HarnessDriver {
    // Runs the change from its planned state to its end; a JournalAbort from the test hooks
    // leaves the journal without its writer lock and is thrown on.
    std::function<void(ChangeJournal&, HarnessChange)> run;
    // Deals with every record an interrupted run left behind.
    std::function<void(ChangeJournal&)> recover;
    // Whether finishing and recovering clear the record files' write temporaries and the
    // record's emptied trash staging folders; the steps' own leftovers must be gone always.
    bool clearsRecordLeftovers = false;
};

// The journal's own road: a change runs through executeRecord, an interrupted run is dealt
// with by recover.
inline HarnessDriver harnessDriver() {
    HarnessDriver driver;
    driver.run = [](ChangeJournal& journal, HarnessChange change) {
        auto held = journal.enter();
        const base::Uuid id = change.record.id;
        const ChangeKind kind = change.record.kind;
        journal.executeRecord(held, id, kind, {}, {}, [&](ChangeJournal::Held& inside) {
            for (const JournalPlan::FileBody& body : change.bodies)
                journal.storeFileBody(inside, body.source, body.count, body.sha256);
            return std::move(change.record);
        });
    };
    driver.recover = [](ChangeJournal& journal) {
        auto held = journal.enter();
        journal.recover(held);
    };
    driver.clearsRecordLeftovers = true;
    return driver;
}

}  // namespace velto::core::harness
