#include "VeltoApp/Startup/LibraryDump.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "VeltoApp/Startup/AppSettings.hpp"
#include "VeltoBase/Platform/Environment.hpp"
#include "VeltoBase/Platform/Folders.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Identity/IdentityMigration.hpp"
#include "VeltoCore/Library/Scanner/FolderLibrarySource.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/InternalStorePackage.hpp"
#include "VeltoStorage/Files/Directories.hpp"

namespace velto::app::LibraryDump {

namespace fs = std::filesystem;

std::string span(std::chrono::nanoseconds took) {
    const auto count = took.count() < 0 ? 0 : took.count();
    std::string fraction = std::to_string(count % 1'000'000'000);
    fraction.insert(0, 9 - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    std::string text = std::to_string(count / 1'000'000'000);
    if (!fraction.empty()) text += "." + fraction;
    return text + " seconds";
}

std::string text(const core::LibraryTree& tree, std::chrono::nanoseconds took) {
    std::string out;
    std::vector<std::pair<const core::Bubble*, int>> stack;
    for (auto root = tree.roots().rbegin(); root != tree.roots().rend(); ++root)
        stack.emplace_back(&*root, 0);
    while (!stack.empty()) {
        const auto [bubble, depth] = stack.back();
        stack.pop_back();
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
        out += bubble->name() + " [" + core::toString(bubble->format()) + "]\n";
        for (auto child = bubble->children().rbegin(); child != bubble->children().rend(); ++child)
            stack.emplace_back(&*child, depth + 1);
    }
    out += "根数：" + std::to_string(tree.roots().size()) + " · Bubble 数：" +
           std::to_string(tree.allBubbles().size()) + " · 用时：" + span(took) + "\n";
    for (const core::LibraryWarning& warning : tree.warnings())
        out += "告警：" + warning.url.native() + "：" + warning.reason + "\n";
    return out;
}

namespace {

// What the window mode makes ready before it reads anything, and the store's own folder,
// which a first run has not made yet.
void prepareData(const std::shared_ptr<core::BubbleStore>& store) {
    const base::Environment environment = base::Environment::current();
    const std::shared_ptr<storage::FileSystem>& files = store->environment().fileSystem;
    core::IdentityMigration::shared(files).prepare(environment, /*legacyRunning=*/false);
    core::InternalStorePackage::shared(files).prepare(environment);
    storage::Directories(store->environment()).create(store->layout().internalRoot);
}

}  // namespace

std::int32_t run(const std::optional<std::string>& path, std::FILE* out, std::FILE* err) {
    std::string dump;
    try {
        const std::shared_ptr<core::BubbleStore> store = core::BubbleStore::shared();
        prepareData(store);
        const fs::path folder = path ? AppSettings::expandedPath(*path, base::folders::home())
                                     : AppSettings::libraryURL(store);
        const auto started = std::chrono::steady_clock::now();
        core::FolderLibrarySource source(folder, core::FolderLibrarySource::Options{}, store);
        const core::LibraryTree tree = source.readTree();
        dump = text(tree, std::chrono::steady_clock::now() - started);
    } catch (...) {
        const std::string line = std::string(kFailure) +
                                 core::ErrorDescription::describe(std::current_exception()) + "\n";
        std::fputs(line.c_str(), err);
        std::fflush(err);
        return 1;
    }
    std::fputs(dump.c_str(), out);
    std::fflush(out);
    return 0;
}

}  // namespace velto::app::LibraryDump
