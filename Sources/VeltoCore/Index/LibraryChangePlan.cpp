#include "VeltoCore/Index/LibraryChangePlan.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

// Inside the library: the marker and the files of a Bubble that make it what it is.
constexpr std::array<std::string_view, 5> kBubbleRecordNames = {".velto-id", "meta.json",
                                                                "_说明.md", "skill.md", "run.sh"};
// In a Bubble's folder of the internal store.
constexpr std::array<std::string_view, 3> kInternalRecordNames = {"meta.json", "skill.md",
                                                                  "run.sh"};

template <std::size_t N>
bool isOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The last component, also of a path written with a trailing separator.
std::string lastComponent(const fs::path& url) {
    std::string text = storage::PathAlias::standardized(url);
    std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Never fails: a path that cannot be a relative path (a name that is not UTF-8) lies
// nowhere.
std::optional<storage::RelativePath> relativeIn(const fs::path& url, const fs::path& base) {
    try {
        return storage::PathAlias::relative(url, base);
    } catch (...) {
        return std::nullopt;
    }
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

class Planner {
public:
    Planner(LibraryChangePlan& plan, const LibraryTree& tree, const std::vector<fs::path>& storage)
        : plan_(plan), tree_(tree), storage_(storage) {}

    void take(const LibraryFileEvent& event) {
        const std::string name = lastComponent(event.url);
        const std::optional<storage::RelativePath> relative =
            relativeIn(event.url, tree_.rootURL());
        static const std::vector<std::string> kNone;
        const std::vector<std::string>& parts = relative ? relative->components() : kNone;

        // Before every name rule: a lost track counts wherever it is reported.
        if (event.requiresFullScan) {
            plan_.fullScan = true;
            return;
        }
        if (std::find(parts.begin(), parts.end(), ".velto") != parts.end()) return;
        if (name == ".DS_Store") return;
        // Staging files of atomic writes and the application's other markers.
        for (const std::string& part : parts) {
            if (startsWith(part, ".velto-") && part != ".velto-id") return;
        }
        if (!relative || relative->isRoot()) {
            takeInternal(event, name);
            return;
        }
        for (const std::string& part : parts) {
            if (startsWith(part, ".") && part != ".bubble" && part != ".velto-id") return;
        }

        fs::path folder;
        if (event.isDirectory && event.directoryStructureChanged) {
            folder = event.url;
        } else if (isOneOf(name, kBubbleRecordNames)) {
            folder = event.isDirectory
                         ? event.url
                         : fs::path(storage::PathAlias::standardized(event.url)).parent_path();
        } else {
            if (std::optional<Bubble> owner = tree_.containing(event.url)) {
                plan_.contentChanged.insert(owner->id());
            }
            return;
        }
        // A Bubble's record folder stands for the Bubble itself.
        if (lastComponent(folder) == ".bubble") {
            folder = fs::path(storage::PathAlias::standardized(folder)).parent_path();
        }
        if (std::optional<Bubble> owner = tree_.containing(folder)) {
            plan_.subtrees.insert(owner->url());
            return;
        }
        std::optional<storage::RelativePath> inside = relativeIn(folder, tree_.rootURL());
        if (inside && !inside->isRoot()) {
            plan_.subtrees.insert(tree_.rootURL() / inside->components().front());
        }
    }

private:
    void takeInternal(const LibraryFileEvent& event, const std::string& name) {
        for (const fs::path& folder : storage_) {
            std::optional<storage::RelativePath> inside = relativeIn(event.url, folder);
            if (!inside || inside->isRoot()) continue;
            if (isOneOf(name, kInternalRecordNames)) {
                const fs::path parent =
                    fs::path(storage::PathAlias::standardized(event.url)).parent_path();
                if (std::optional<base::Uuid> uuid = base::Uuid::parse(lastComponent(parent))) {
                    if (std::optional<Bubble> owner = tree_.bubble(*uuid)) {
                        plan_.metadata.insert(owner->id());
                    }
                }
            }
            if (name == "library.json") plan_.rootChanged = true;
        }
    }

    LibraryChangePlan& plan_;
    const LibraryTree& tree_;
    const std::vector<fs::path>& storage_;
};

}  // namespace

LibraryChangePlan::LibraryChangePlan(const std::vector<LibraryFileEvent>& events,
                                     const LibraryTree& tree,
                                     const std::vector<std::filesystem::path>& storage,
                                     const OwnWriteChecking& ownWrites) {
    Planner planner(*this, tree, storage);
    for (const LibraryFileEvent& event : events) {
        if (ownWrites.isOwnWrite(event, &tree)) continue;
        planner.take(event);
    }
}

}  // namespace velto::core
