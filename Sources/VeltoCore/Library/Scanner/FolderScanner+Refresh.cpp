// The incremental rescan: the next tree of a library from the previous one and the parts
// that changed.
//
// Still to fold into the full scan's own operations once it has them: the batch migration
// of folders without a marker before Bubbles are built, the damage check and the settings
// migration put to the repair hook, and the reading of a Bubble's and of the library's
// settings records (the small stand-ins below).

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/Library/Scanner/FolderScanner.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstructions = "_说明.md";
constexpr std::string_view kOBJPrefix = "🔴";
constexpr std::string_view kPlainPrefix = "_";
constexpr std::string_view kBoards = "白板";

// Ids and paths compare under canonical equivalence: their NFC text.
std::string canonical(std::string_view text) {
    return base::isAscii(text) ? std::string(text) : base::normalizeNFC(text);
}

// Whether `key` is `outer` or lies below it; both NFC.
bool within(std::string_view key, std::string_view outer) {
    return key.size() >= outer.size() && key.compare(0, outer.size(), outer) == 0 &&
           (key.size() == outer.size() || key[outer.size()] == '/');
}

std::string lastComponent(std::string_view id) {
    const std::size_t slash = id.rfind('/');
    return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

std::string parentID(std::string_view id) {
    const std::size_t slash = id.rfind('/');
    return std::string(slash == std::string_view::npos ? std::string_view() : id.substr(0, slash));
}

bool leadsToOBJ(const std::vector<FolderScanner::Folder>& children) {
    return std::ranges::any_of(children,
                               [](const FolderScanner::Folder& child) { return child.isOBJ(); });
}

template <class Visit>
void walk(const Bubble& bubble, const Visit& visit) {
    visit(bubble);
    for (const Bubble& child : bubble.children())
        walk(child, visit);
}

// A folder named as changed, below the library folder.
struct Target {
    fs::path url;
    std::string id;
    // `id` in NFC.
    std::string key;
};

// Keeps only the outermost of the targets: one inside another is read with it.
std::vector<Target> outermost(const std::vector<Target>& targets) {
    std::vector<Target> kept;
    for (const Target& target : targets) {
        const bool covered = std::ranges::any_of(targets, [&](const Target& other) {
            return other.key.size() < target.key.size() && within(target.key, other.key);
        });
        const bool repeated =
            std::ranges::any_of(kept, [&](const Target& other) { return other.key == target.key; });
        if (!covered && !repeated) kept.push_back(target);
    }
    return kept;
}

}  // namespace

LibraryTree FolderScanner::refresh(const LibraryTree& previous, const std::set<fs::path>& subtrees,
                                   const std::unordered_set<BubbleID>& removed,
                                   const std::unordered_set<BubbleID>& metadata, bool rootChanged,
                                   bool orphanRemoved) {
    storage_.checked(storage_.layout().internalRoot);
    storage::FileSystem& files = *environment_.fileSystem;
    const StoreLayout& layout = storage_.layout();

    const auto exists = [&](const fs::path& url) {
        return storage::FileIdentity::exists(files, url);
    };

    // Whether the folder is reached from the library folder through folders alone: a link
    // or a file on the way, or nothing there, and it is gone from the tree.
    const auto safeDirectory = [&](const fs::path& url) {
        const int fd = storage::openNoSymlinks(files, url, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd == -ENOENT || fd == -ENOTDIR || fd == -ELOOP) return false;
        if (fd < 0) {
            throw LibraryError::unreadable(
                url, std::make_exception_ptr(storage::StorageError::io(url, -fd)));
        }
        const storage::UniqueFd owned(files, fd);
        return true;
    };

    std::vector<Target> targets;
    for (const fs::path& url : subtrees) {
        const std::optional<storage::RelativePath> relative =
            storage::PathAlias::relative(fs::path(storage::PathAlias::standardized(url)), rootURL_);
        // The library folder itself is never read again by a refresh.
        if (!relative || relative->isRoot()) continue;
        std::string id = relative->string();
        std::string key = canonical(id);
        targets.push_back({relative->resolved(rootURL_), std::move(id), std::move(key)});
    }
    targets = outermost(targets);

    // What becomes of one changed folder.
    struct WorkItem {
        Folder folder;
        std::optional<Bubble> container;
        std::vector<Folder> children;
    };
    struct Decision {
        std::optional<WorkItem> build;
        // Ids that leave the tree: the folder's own and those of OBJ folders that were lifted
        // through it to the Bubble above.
        std::vector<BubbleID> removing;
        // The folder is read again with this Bubble instead.
        std::optional<Bubble> escalate;
        // A nested folder without a Bubble above it: read again with its top-level folder.
        std::optional<std::string> escalateTop;
    };
    const auto liftedThrough = [&](const std::optional<Bubble>& container, const Target& target) {
        std::vector<BubbleID> ids;
        if (!container) return ids;
        for (const Bubble& child : container->children()) {
            if (child.canonicalID().size() > target.key.size() &&
                within(child.canonicalID(), target.key)) {
                ids.push_back(child.id());
            }
        }
        return ids;
    };
    const auto classify = [&](const Target& target) -> Decision {
        Decision decision;
        const bool nested = target.id.find('/') != std::string::npos;
        std::optional<Bubble> container;
        if (nested) container = previous.containing(target.url.parent_path());
        const std::vector<BubbleID> lifted = liftedThrough(container, target);

        const auto removedWithLifted = [&] {
            decision.removing.emplace_back(target.id);
            decision.removing.insert(decision.removing.end(), lifted.begin(), lifted.end());
            return std::move(decision);
        };
        if (!safeDirectory(target.url)) return removedWithLifted();
        const std::string name = lastComponent(target.id);
        // A hidden folder is never searched.
        if (name.starts_with('.')) return removedWithLifted();

        if (!nested) {
            const Folder& top = folder(target.url, target.id);
            std::vector<Folder> children = childFolders(top, 0);
            if (top.isBubble() || leadsToOBJ(children)) {
                decision.build = WorkItem{top, std::nullopt, std::move(children)};
            } else {
                decision.removing.emplace_back(target.id);
            }
            return decision;
        }
        if (!container) {
            decision.escalateTop = target.id.substr(0, target.id.find('/'));
            return decision;
        }

        const Folder listed = folder(target.url, target.id);
        const bool direct = canonical(parentID(target.id)) == container->canonicalID();
        if (!direct) {
            // An OBJ folder lifted through plain folders keeps its place while it stays one;
            // anything else below plain folders depends on them.
            const std::optional<Bubble> before = previous.bubble(BubbleID(target.id));
            if (before && before->parentID() && *before->parentID() == container->id() &&
                listed.isOBJ()) {
                decision.build = WorkItem{listed, container, childFolders(listed, 0)};
            } else {
                decision.escalate = container;
            }
            return decision;
        }
        if (name == kBoards) {
            const Folder& above = folder(container->url(), container->id().rawValue());
            if (above.settingsURL && !above.isOBJ()) return removedWithLifted();
        }
        if (listed.isBubble()) {
            // OBJ folders lifted through the folder now become its children.
            if (!lifted.empty()) {
                decision.escalate = container;
            } else {
                decision.build = WorkItem{listed, container, childFolders(listed, 0)};
            }
            return decision;
        }
        // A plain folder: the OBJ folders below it belong to the Bubble above.
        const bool searched = !name.starts_with(kOBJPrefix) && !name.starts_with(kPlainPrefix) &&
                              maxTransparentDepth_ > 0;
        if (searched && !childFolders(listed, 1).empty()) {
            decision.escalate = container;
            return decision;
        }
        return removedWithLifted();
    };

    std::vector<Decision> decisions;
    for (;;) {
        decisions.clear();
        std::vector<Target> next;
        bool escalated = false;
        for (const Target& target : targets) {
            Decision decision = classify(target);
            if (decision.escalate) {
                const std::string id = decision.escalate->id().rawValue();
                next.push_back({decision.escalate->url(), id, canonical(id)});
                escalated = true;
            } else if (decision.escalateTop) {
                next.push_back({rootURL_ / *decision.escalateTop, *decision.escalateTop,
                                canonical(*decision.escalateTop)});
                escalated = true;
            } else {
                next.push_back(target);
                decisions.push_back(std::move(decision));
            }
        }
        if (!escalated) break;
        // Listings stay cached: classifying again reads only the folders escalated to.
        targets = outermost(next);
    }

    bool rootFlag = rootChanged;
    LibraryTree::Removals removals(removed.begin(), removed.end());
    std::vector<WorkItem> work;
    std::vector<BubbleID> workIDs;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (targets[i].id.find('/') == std::string::npos) rootFlag = true;
        Decision& decision = decisions[i];
        if (decision.build) {
            workIDs.emplace_back(targets[i].id);
            work.push_back(std::move(*decision.build));
        }
        removals.insert(decision.removing.begin(), decision.removing.end());
    }

    // The parts of the previous tree that are read again or leave it.
    std::vector<Bubble> freed;
    std::vector<Bubble> freedRoots;
    {
        std::unordered_set<std::string> covered;
        const auto take = [&](const BubbleID& id) {
            const std::optional<Bubble> bubble = previous.bubble(id);
            if (!bubble || covered.contains(bubble->canonicalID())) return;
            freedRoots.push_back(*bubble);
            walk(*bubble, [&](const Bubble& node) {
                if (covered.insert(node.canonicalID()).second) freed.push_back(node);
            });
        };
        for (const BubbleID& id : removals)
            take(id);
        for (const Target& target : targets)
            take(BubbleID(target.id));
    }

    // Identities held by the rest of the library stay taken; a copy of one inside what is
    // read again is a duplicate. Only the nodes themselves are compared: no id is hashed.
    seen_.reserve(seen_.size() + previous.count());
    const std::function<void(const std::vector<Bubble>&)> claim =
        [&](const std::vector<Bubble>& level) {
            for (const Bubble& bubble : level) {
                if (std::ranges::any_of(
                        freedRoots, [&](const Bubble& root) { return root.sameNode(bubble); })) {
                    continue;
                }
                if (bubble.uuid()) seen_.insert(*bubble.uuid());
                claim(bubble.children());
            }
        };
    claim(previous.roots());

    // Folders of the older layout among what is read again are migrated before any Bubble
    // is built, as in the full scan.
    if (!work.empty()) {
        std::vector<Candidates> pairs;
        pairs.reserve(work.size());
        for (const WorkItem& item : work)
            pairs.emplace_back(item.folder, item.children);
        prepareIdentities(pairs);
    }

    LibraryTree::Replacements rebuilt;
    for (std::size_t i = 0; i < work.size(); ++i) {
        const WorkItem& item = work[i];
        const std::optional<Bubble>& container = item.container;
        std::optional<Bubble> bubble = this->bubble(
            item.folder, container ? std::optional<BubbleID>(container->id()) : std::nullopt,
            container ? container->depth() + 1 : 0, container && container->effectiveHidden(),
            item.children);
        if (!bubble) {
            removals.insert(workIDs[i]);
            continue;
        }
        rebuilt.insert_or_assign(workIDs[i], std::move(*bubble));
    }

    // Bubbles whose internal records changed while their folder did not.
    const auto coveredByRescan = [&](const std::string& key) {
        if (std::ranges::any_of(targets,
                                [&](const Target& target) { return within(key, target.key); })) {
            return true;
        }
        return std::ranges::any_of(
            removals, [&](const BubbleID& id) { return within(key, canonical(id.rawValue())); });
    };
    std::unordered_set<std::string> refreshedRecords;
    for (const BubbleID& id : metadata) {
        const std::optional<Bubble> before = previous.bubble(id);
        if (before && before->executionDirectory()) {
            refreshedRecords.insert(canonical(before->executionDirectory()->native()));
        }
        if (coveredByRescan(canonical(id.rawValue()))) continue;
        if (!before || !before->uuid()) continue;
        const base::Uuid uuid = *before->uuid();

        repairIfNeeded(uuid, before->url());
        BubbleMeta meta = readMeta(layout.meta(uuid));
        // As the full scan chooses: an OBJ folder's instructions are its own "_说明.md"; any
        // other Bubble's are its internal "skill.md", else the "_说明.md" of its folder. A
        // "skill.md" that was just written or removed is what this refresh is for.
        const fs::path ownInstructions = before->url() / kInstructions;
        const bool hasOwn = exists(ownInstructions);
        std::optional<fs::path> skillURL;
        if (hasOwn && before->folderName().starts_with(kOBJPrefix)) {
            skillURL = ownInstructions;
        } else if (exists(layout.skill(uuid))) {
            skillURL = layout.skill(uuid);
        } else if (hasOwn) {
            skillURL = ownInstructions;
        }
        std::optional<fs::path> runScriptURL;
        if (exists(layout.runScript(uuid))) runScriptURL = layout.runScript(uuid);

        std::vector<Bubble> children = LibraryTree::sorted(before->children(), meta.order);
        const std::optional<Bubble> parent = previous.parent(id);
        const bool hidden = (parent && parent->effectiveHidden()) || meta.hidden;
        BubbleFormat format = before->format();
        std::optional<BubbleFormat> sourceFormat = before->sourceFormat();
        if (!sourceFormat) {
            if (format != BubbleFormat::mixed) sourceFormat = format;
        } else {
            const bool uniform = std::ranges::all_of(
                children, [&](const Bubble& child) { return child.format() == *sourceFormat; });
            format = uniform ? *sourceFormat : BubbleFormat::mixed;
        }
        rebuilt.insert_or_assign(
            id, Bubble(before->id(), before->name(), before->folderName(), before->url(), format,
                       std::move(meta), std::move(skillURL), std::move(runScriptURL),
                       before->depth(), before->parentID(), std::move(children), hidden, uuid,
                       before->executionDirectory(), sourceFormat));
    }

    const fs::path librarySettings =
        layout.libraryFile(storage::LibraryRoot::resolve(files, rootURL_));
    std::optional<BubbleMeta> rootSettings;
    if (rootFlag) {
        resolveExpectingDone({ScanFinding::LibrarySettingsNeedMigration{}});
        rootSettings = readMeta(librarySettings);
    }

    // Warnings about what was read again go; the reading above said again what still holds.
    std::vector<std::string> rescanned;
    for (const Target& target : targets)
        rescanned.push_back(canonical(target.url.native()));
    for (const Bubble& bubble : freed) {
        rescanned.push_back(canonical(bubble.url().native()));
        if (bubble.executionDirectory()) {
            refreshedRecords.insert(canonical(bubble.executionDirectory()->native()));
        }
    }
    const std::string settingsKey = canonical(librarySettings.native());
    std::vector<LibraryWarning> warnings;
    for (const LibraryWarning& warning : previous.warnings()) {
        const std::string url = canonical(warning.url.native());
        if (rootFlag && url == settingsKey) continue;
        if (std::ranges::any_of(rescanned,
                                [&](const std::string& folder) { return within(url, folder); })) {
            continue;
        }
        if (refreshedRecords.contains(canonical(warning.url.parent_path().native()))) continue;
        warnings.push_back(warning);
    }
    warnings.insert(warnings.end(), warnings_.begin(), warnings_.end());

    LibraryTree next = previous.replacing(rebuilt, removals, rootSettings, warnings);

    if (orphanRemoved) {
        const auto now =
            std::chrono::time_point_cast<std::chrono::microseconds>(environment_.now());
        const BubbleStorage::Time stamp(now.time_since_epoch());
        for (const Bubble& bubble : freed) {
            if (!bubble.uuid() || next.bubble(bubble.id()) || next.bubble(*bubble.uuid())) continue;
            storage_.markOrphan(*bubble.uuid(), stamp);
        }
    }
    return next;
}

}  // namespace velto::core
