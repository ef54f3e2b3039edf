#pragma once

// The compatibility store: the Bubble store's operations offered on top of the library
// registry, which the process-wide entry reaches before the Bubble store when one is bound
// to the running task or installed for the process. Still to grow: the store itself, built
// with the library registry; this is only what the process-wide entry asks of it.

#include <filesystem>
#include <memory>
#include <optional>

#include "VeltoBase/Concurrency/TaskLocal.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"

namespace velto::core {

class LibraryGate;
class LibraryIndex;
struct LibraryHealthReport;

class CompatBubbleStore {
public:
    virtual ~CompatBubbleStore() = default;

    // The store bound to the running task and what it starts; null when none is bound.
    static const base::TaskLocal<std::shared_ptr<CompatBubbleStore>>& contextualStore();
    // The store installed for the process, or null.
    static std::shared_ptr<CompatBubbleStore> installed();
    static void setInstalled(std::shared_ptr<CompatBubbleStore> store);

    virtual std::shared_ptr<LibraryGate> gate() const = 0;
    // Where its per-Bubble folders and the libraries' boards lie.
    virtual const StoreLayout& layout() const = 0;
    // As the Bubble store's operations of the same names.
    virtual std::shared_ptr<LibraryIndex> libraryIndex(
        const std::filesystem::path& root, std::optional<std::filesystem::path> cacheURL,
        bool deferRecovery) = 0;
    virtual LibraryHealthReport runHealthCheck(const std::filesystem::path& root, bool force) = 0;
    virtual std::optional<BubbleOrigin> origin(const base::Uuid& uuid) = 0;
};

}  // namespace velto::core
