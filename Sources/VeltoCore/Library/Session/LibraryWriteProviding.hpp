#pragma once

// What writers of a library need from a Bubble store. Still to grow: the history Bubble of a
// conversation (`historyBubble`), and the rest of the library registry and session that
// provide it.

#include <filesystem>
#include <functional>
#include <memory>

namespace velto::storage {
class StorageEnvironment;
}

namespace velto::core {

class BubbleStorage;
class ChangePreparing;
class LibraryGate;
class LibraryIndex;
class StoreCounters;

class LibraryWriteProviding {
public:
    // Moves an item to the trash and answers where it went.
    using Recycle = std::function<std::filesystem::path(const std::filesystem::path&)>;

    virtual ~LibraryWriteProviding() = default;

    // The gate that admits the store's work on its libraries.
    virtual std::shared_ptr<LibraryGate> gate() const = 0;
    // The store's access to the Bubbles' internal folders; may fail when the package cannot
    // be opened.
    virtual const BubbleStorage& storage() const = 0;
    // What every durable write of the store goes through.
    virtual const storage::StorageEnvironment& environment() const = 0;
    // The counters of the store's work.
    virtual const std::shared_ptr<StoreCounters>& counters() const = 0;
    // The store's trash; may be empty.
    virtual const Recycle& recycle() const = 0;
    // The library index of the library at `root`, made (with its journal settled) on first
    // use; may fail.
    virtual std::shared_ptr<LibraryIndex> index(const std::filesystem::path& root) = 0;
    // The index made earlier for that library; null when there is none. Never makes one.
    virtual std::shared_ptr<LibraryIndex> existingIndex(const std::filesystem::path& root) = 0;
    // The writer of the library that holds `folder`; may fail.
    virtual std::shared_ptr<ChangePreparing> writer(const std::filesystem::path& folder) = 0;
};

}  // namespace velto::core
