#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/Clock.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Editor/EditorWorkspace.hpp"
#include "VeltoCore/Index/FileEventWatcher.hpp"
#include "VeltoCore/Index/LibraryCommitting.hpp"
#include "VeltoCore/Index/LibraryIndex.hpp"
#include "VeltoCore/Index/OwnWriteChecking.hpp"
#include "VeltoCore/Library/Scanner/FolderLibrarySource.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/IntegrityAccepting.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "../Store/NoIntegrity.hpp"

namespace velto::core::indextest {

class NoOwnWrites final : public OwnWriteChecking {
public:
    bool isOwnWrite(const LibraryFileEvent&, const LibraryTree*) const override { return false; }
};

// The store's side of the index as far as it exists without the Bubble store: scans and
// refreshes are whole folder scans through the folder source; batches are counted.
class FolderCommitter final : public LibraryCommitting {
public:
    FolderCommitter(std::shared_ptr<FolderLibrarySource> source, storage::FileSystem& files)
        : source_(std::move(source)),
          root_(storage::LibraryRoot::resolve(files, source_->rootURL())) {}

    const storage::LibraryRoot& root() const override { return root_; }
    Committed commit(const LibraryTree& tree, const CommitBody& body) override {
        EditorWorkspace workspace(tree);
        body(workspace);
        return {source_->scan(root_.url(), source_->options().maxTransparentDepth), {}};
    }
    LibraryTree refresh(const LibraryTree&, const LibraryRefreshRequest&) override {
        ++refreshes;
        return source_->scan(root_.url(), source_->options().maxTransparentDepth);
    }
    LibraryTree scan(int depth) override {
        ++scans;
        return source_->scan(root_.url(), depth);
    }
    void fileEvents(const std::vector<LibraryFileEvent>& events) noexcept override {
        std::lock_guard lock(mutex_);
        batches_.push_back(events.size());
    }
    std::vector<std::size_t> batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }

    std::atomic<int> scans{0};
    std::atomic<int> refreshes{0};

private:
    std::shared_ptr<FolderLibrarySource> source_;
    storage::LibraryRoot root_;
    mutable std::mutex mutex_;
    std::vector<std::size_t> batches_;
};

// A source whose reads wait until the test lets them through.
class HeldSource final : public LibrarySource {
public:
    explicit HeldSource(std::shared_ptr<LibrarySource> inner) : inner_(std::move(inner)) {}

    LibraryTree readTree() override {
        {
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        }
        return inner_->readTree();
    }
    std::vector<std::filesystem::path> storageDirectories() const override {
        return inner_->storageDirectories();
    }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitEntered(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return entered_ >= count; });
    }
    int entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::shared_ptr<LibrarySource> inner_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// Polls `done` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The next value of `subscription`, or nothing after `timeout`.
template <class Subscription>
auto nextWithin(Subscription& subscription,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::stop_source stop;
    base::TimerHandle timer =
        base::ContinuousClock::shared().schedule(timeout, [&stop] { stop.request_stop(); });
    auto value = subscription.next(stop.get_token());
    timer.cancel();
    return value;
}

// A library folder with an internal store, its gate and folder source.
class LibraryFixture {
public:
    explicit LibraryFixture(std::shared_ptr<storage::FileSystem> files = test::realFileSystem())
        : files_(std::move(files)), environment_(storage::StorageEnvironment::system(files_)) {
        std::filesystem::create_directories(library());
        std::filesystem::create_directories(layout().internalRoot);
        // The path references keep up by themselves under a lease of their own; these tests
        // watch the index's leases alone.
        store_ = BubbleStore::make({.layout = layout(),
                                    .environment = environment_,
                                    .gate = gate_,
                                    .integrity = std::make_shared<NoIntegrity>(),
                                    .autoFixups = false});
        source_ = std::make_shared<FolderLibrarySource>(library(), FolderLibrarySource::Options{},
                                                        store_);
    }

    std::filesystem::path library() const { return dir_.path() / "Library"; }
    StoreLayout layout() const { return StoreLayout{dir_.path() / "pkg" / "bubbles"}; }

    // A Bubble folder with its identity marker.
    base::Uuid bubble(const std::filesystem::path& folder) const {
        const base::Uuid uuid = base::Uuid::random();
        test::writeFile(folder / ".velto-id", BubbleMarker::text(uuid));
        return uuid;
    }

    std::shared_ptr<FolderCommitter> committer() const {
        return std::make_shared<FolderCommitter>(source_, *files_);
    }

    std::shared_ptr<LibraryIndex> index(std::shared_ptr<LibraryCommitting> committing,
                                        std::shared_ptr<LibrarySource> source = nullptr,
                                        std::shared_ptr<FileEventSource> events = nullptr) {
        if (!events) events = std::make_shared<SystemFileEventSource>(files_);
        return LibraryIndex::create(source ? std::move(source) : source_, std::nullopt, gate_,
                                    std::move(committing), 3, clock_, std::move(events),
                                    std::make_shared<NoOwnWrites>(), true, files_);
    }

    // Lets the index's 0.2 s window pass once it has opened.
    void closeWindow() {
        clock_.waitForPendingTimers(1);
        clock_.advance(LibraryIndex::kEventWindow);
    }

    const std::shared_ptr<LibraryGate>& gate() const { return gate_; }
    const std::shared_ptr<FolderLibrarySource>& source() const { return source_; }
    base::ManualClock& clock() { return clock_; }

private:
    test::TempDir dir_;
    std::shared_ptr<storage::FileSystem> files_;
    storage::StorageEnvironment environment_;
    std::shared_ptr<LibraryGate> gate_ = LibraryGate::create();
    std::shared_ptr<BubbleStore> store_;
    std::shared_ptr<FolderLibrarySource> source_;
    base::ManualClock clock_;
};

}  // namespace velto::core::indextest
