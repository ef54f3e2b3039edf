#pragma once

// The process-wide library store, for code that holds no store of its own: the library
// gate, the store that library writers and conversation storage use, a library's index and
// boards folder, a health check, and a Bubble's origin record and internal folder.
//
// Every member resolves afresh: a compatibility store bound to the running task, else one
// installed through `installModern`, else the installed Bubble store (`BubbleStore::shared`,
// which stops the process when start-up installed none). The install slot moves from
// available to preparing to installed, back to available when preparing fails, and is never
// cleared once installed; it is read and written under its own lock, never held while
// preparing runs, so readers see no compatibility store while an install is under way.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/Compat/CompatBubbleStore.hpp"

namespace velto::core {

class BubbleStore;
class LibraryGate;
class LibraryIndex;
struct LibraryHealthReport;

class ProcessLibraryStore {
public:
    ProcessLibraryStore() = delete;

    // The store in use: the compatibility store or the Bubble store.
    using Current = std::variant<std::shared_ptr<CompatBubbleStore>, std::shared_ptr<BubbleStore>>;

    static std::shared_ptr<LibraryGate> gate();
    static Current current();
    // The compatibility store in use, or null.
    static std::shared_ptr<CompatBubbleStore> modern();

    // Installs the compatibility store that `preparing` makes, answering the value it
    // answers with it. A second install after a successful one stops the process; after a
    // failed one (what `preparing` throws is thrown on) the slot is available again.
    template <class Result>
    static Result installModern(
        const std::function<std::pair<Result, std::shared_ptr<CompatBubbleStore>>()>& preparing) {
        beginInstall();
        try {
            auto [result, store] = preparing();
            finishInstall(std::move(store));
            return std::move(result);
        } catch (...) {
            abandonInstall();
            throw;
        }
    }

    static std::shared_ptr<LibraryIndex> libraryIndex(const std::filesystem::path& root,
                                                      std::optional<std::filesystem::path> cacheURL,
                                                      bool deferRecovery);
    // The boards of the library folder `root` that belong to no Bubble.
    static std::filesystem::path libraryBoards(const std::filesystem::path& root);
    static LibraryHealthReport runHealthCheck(const std::filesystem::path& root,
                                              bool force = false);
    // The Bubble's origin record; none when it has none. Read and decoding failures throw.
    static std::optional<BubbleOrigin> origin(const base::Uuid& uuid);
    // The Bubble's internal folder, with a final separator; nothing is checked on disk.
    static std::filesystem::path directory(const base::Uuid& uuid);

private:
    static void beginInstall();
    static void finishInstall(std::shared_ptr<CompatBubbleStore> store);
    static void abandonInstall();
};

}  // namespace velto::core
