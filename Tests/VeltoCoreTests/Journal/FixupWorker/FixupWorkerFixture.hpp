#pragma once

// A library with its package in a temporary folder, a Bubble store over them whose journal
// and fix-up worker the tests use, the worker on a manual clock, and tickets written by hand.
// The journal's dates are the real time moved on by the manual clock, so advancing the clock
// also ages files.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/FixupWorker/PathFixupWorker.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoCoreTests/Store/NoIntegrity.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core::test {

struct FixupWorkerFixture {
    using Candidate = PathFixupTicket::Candidate;

    FixupWorkerFixture() : library(dir / "Library"), layout{dir / "pkg" / "bubbles"} {
        std::filesystem::create_directories(library);
        std::filesystem::create_directories(dir / "pkg" / "bubbles");
        std::filesystem::create_directories(dir / "trash" / "files");
        store = makeStore();
        journal = store->journal(library);
        worker = makeWorker(store);
    }

    ~FixupWorkerFixture() {
        if (worker) worker->stop();
    }

    std::shared_ptr<BubbleStore> makeStore() {
        storage::StorageEnvironment environment =
            storage::StorageEnvironment::system(velto::test::realFileSystem());
        // The process-wide own-write registry keeps the environment's clock beyond this
        // fixture: the clock it reads is shared with it.
        environment.now = [manual = manualClock] { return wallTime(*manual); };
        const std::filesystem::path trash = dir / "trash";
        return BubbleStore::make({
            .layout = layout,
            .environment = environment,
            .gate = nullptr,
            .integrity = std::make_shared<NoIntegrity>(),
            .trashRoots = {trash},
            .recycle =
                [trash](const std::filesystem::path& url) {
                    const auto to = trash / "files" / url.filename();
                    std::filesystem::rename(url, to);
                    return to;
                },
        });
    }

    std::shared_ptr<PathFixupWorker> makeWorker(std::weak_ptr<BubbleStore> store) {
        return PathFixupWorker::create(library, journal, std::move(store), timing, clock);
    }

    // The real time, moved on by the manual clock.
    std::chrono::system_clock::time_point wallNow() const { return wallTime(clock); }
    static std::chrono::system_clock::time_point wallTime(const base::ManualClock& manual) {
        return std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   manual.now() - base::Clock::Instant{});
    }

    void advance(std::chrono::milliseconds by) { clock.advance(by); }

    // Whether the gate has admitted a lease with `label` that is still live.
    bool leaseLive(std::string_view label) const {
        const LibraryGateSnapshot snapshot = journal->gate()->snapshot();
        for (const auto& transaction : snapshot.transactions()) {
            if (transaction.label() == label) return true;
        }
        return false;
    }

    std::filesystem::path fixups() const { return journal->location() / "fixups"; }

    // A pending ticket with one candidate per path, written to its file.
    std::filesystem::path writeTicket(const std::vector<std::filesystem::path>& files,
                                      std::function<void(PathFixupTicket&)> adjust = {}) {
        PathFixupTicket ticket;
        ticket.recordID = base::Uuid::random().uuidString();
        ticket.createdAt = PathFixupTicket::timeText(journal->now());
        ticket.status = std::string(PathFixupTicket::pending);
        std::vector<Candidate> candidates;
        for (const auto& file : files)
            candidates.push_back(Candidate{.path = file.string()});
        ticket.candidates = std::move(candidates);
        if (adjust) adjust(ticket);
        const auto url = fixups() / (ticket.recordID + ".json");
        ticket.write(url, journal->paths().store.environment());
        return url;
    }

    PathFixupTicket readTicket(const std::filesystem::path& url) const {
        return PathFixupTicket::read(url, *velto::test::realFileSystem());
    }
    Candidate candidate(const std::filesystem::path& url, std::size_t index = 0) const {
        return readTicket(url).candidates->at(index);
    }

    // Sets the file's modification time `seconds` from the journal's now (negative: past).
    void touch(const std::filesystem::path& file, double seconds) const {
        const auto when =
            wallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(seconds));
        std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(when));
    }

    // Waits (real time, bounded) until `condition` holds.
    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    velto::test::TempDir tempDir;
    std::filesystem::path dir = tempDir.path();
    std::filesystem::path library;
    StoreLayout layout;
    std::shared_ptr<base::ManualClock> manualClock = std::make_shared<base::ManualClock>();
    base::ManualClock& clock = *manualClock;
    PathFixupWorker::Timing timing{};
    std::shared_ptr<BubbleStore> store;
    std::shared_ptr<ChangeJournal> journal;
    std::shared_ptr<PathFixupWorker> worker;
};

}  // namespace velto::core::test
