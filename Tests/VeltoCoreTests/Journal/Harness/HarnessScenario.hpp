#pragma once

// Random changes for the crash harness, made from a seed alone: a small library (Bubble
// folders with their markers, files, nested folders, now and then a file large enough to go
// to a blob) and one change record of a few operations on it, composed with the record
// planner exactly as a caller would. The same seed gives the same library, the same record id
// and the same operations in every world and every process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/Runner/JournalPlan.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessDriver.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessWorld.hpp"

namespace velto::core::harness {

struct HarnessOperation {
    // `rename` is a move within one folder.
    enum class Kind { createFolder, write, overwrite, move, rename, trash, copy, transfer };
    Kind kind;
    // Relative to the library, except `to` of a transfer, relative to the other volume.
    std::string from;
    std::string to;
    std::string content;
};

inline const char* kindName(HarnessOperation::Kind kind) {
    using Kind = HarnessOperation::Kind;
    switch (kind) {
        case Kind::createFolder:
            return "createFolder";
        case Kind::write:
            return "write";
        case Kind::overwrite:
            return "overwrite";
        case Kind::move:
            return "move";
        case Kind::rename:
            return "rename";
        case Kind::trash:
            return "trash";
        case Kind::copy:
            return "copy";
        case Kind::transfer:
            return "transfer";
    }
    return "?";
}

class HarnessScenario {
public:
    // With `otherVolume` false no operation leaves the library.
    HarnessScenario(std::uint64_t seed, bool otherVolume) : seed_(seed), random_(seed) {
        base::Uuid::Bytes bytes{};
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(random_());
        bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
        bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
        recordID_ = base::Uuid(bytes);
        makeLibrary();
        makeOperations(otherVolume);
    }

    std::uint64_t seed() const { return seed_; }
    const base::Uuid& recordID() const { return recordID_; }
    const std::vector<HarnessOperation>& operations() const { return operations_; }

    // Writes the library of the scenario into a world made with `create`.
    void setUp(const HarnessWorld& world) const {
        world.create();
        for (const auto& [path, node] : initial_) {
            if (node.folder) {
                fs::create_directories(world.library / path);
            } else {
                velto::test::writeFile(world.library / path, node.content);
            }
        }
    }

    // The record of the change on `world`, composed with the planner, not yet run.
    HarnessChange compose(HarnessWorld& world) const {
        ChangeRecord record;
        record.id = recordID_;
        record.kind = ChangeKind::organize;
        record.title = "整理";
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = world.library.native() + "/";
        if (world.other) record.accessRoots = std::vector<std::string>{world.other->native()};
        const StoreFiles store =
            StoreFiles::open(world.layout, storage::StorageEnvironment::system(world.disk));
        std::optional<JournalPlan> plan;
        std::vector<JournalPlan::FileBody> bodies;
        plan.emplace(std::move(record), store);
        using Kind = HarnessOperation::Kind;
        for (const HarnessOperation& op : operations_) {
            const fs::path from = world.library / op.from;
            switch (op.kind) {
                case Kind::createFolder:
                    plan->directory(world.library / op.to);
                    break;
                case Kind::write:
                case Kind::overwrite:
                    plan->write(world.library / op.to,
                                std::vector<std::uint8_t>(op.content.begin(), op.content.end()));
                    break;
                case Kind::move:
                case Kind::rename:
                    plan->move(from, world.library / op.to);
                    break;
                case Kind::copy:
                    plan->copy(from, world.library / op.to);
                    break;
                case Kind::transfer:
                    plan->transfer(from, *world.other / op.to, false);
                    break;
                case Kind::trash: {
                    // Staged first, as the change planner does: the item goes into the record's
                    // staging folder, and the trash step hands it on from there.
                    JournalIdentity identity = plan->identity(from);
                    const fs::path staged =
                        world.library / ".velto" / "trash-staging" / recordID_.uuidString() /
                        std::to_string(plan->record().steps.size()) / from.filename();
                    plan->directory(staged.parent_path());
                    plan->move(from, staged);
                    bodies.insert(bodies.end(), plan->fileBodies().begin(),
                                  plan->fileBodies().end());
                    ChangeRecord composed = std::move(*plan).takeRecord();
                    JournalOperation trash;
                    trash.op = JournalOperation::Kind::trash;
                    trash.path = staged.native();
                    trash.identity = std::move(identity);
                    composed.steps.push_back(
                        ChangeStep{static_cast<std::int64_t>(composed.steps.size()),
                                   std::move(trash),
                                   ChangeStep::Status::pending,
                                   {},
                                   {},
                                   {}});
                    plan.emplace(std::move(composed), store);
                    break;
                }
            }
        }
        bodies.insert(bodies.end(), plan->fileBodies().begin(), plan->fileBodies().end());
        return HarnessChange(std::move(*plan).takeRecord(), std::move(bodies));
    }

    std::string describe() const {
        std::ostringstream out;
        out << "seed " << seed_ << ", record " << recordID_.uuidString() << ":";
        for (const HarnessOperation& op : operations_) {
            out << "\n  " << kindName(op.kind);
            if (!op.from.empty()) out << " " << op.from;
            if (!op.to.empty()) out << " -> " << op.to;
        }
        return out.str();
    }

private:
    struct Node {
        bool folder = false;
        std::string content;
        // A Bubble folder (holds a marker), or a marker itself.
        bool marked = false;
        // Lies on disk as the library was made (possibly planned to move): the planner can
        // name its identity.
        bool onDisk = true;
        // Neither it, anything in it nor any folder above it was touched by an earlier
        // operation: what the planner reads from the disk for a copy is what the record holds.
        bool fresh = true;
    };
    using Nodes = std::map<std::string, Node>;

    std::size_t below(std::size_t count) { return static_cast<std::size_t>(random_() % count); }

    std::string text(std::size_t length) {
        std::string result = "seed " + std::to_string(seed_) + "\n";
        while (result.size() < length)
            result.push_back(static_cast<char>('a' + below(26)));
        return result;
    }

    static std::string parentOf(const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    static std::string nameOf(const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    static std::string join(const std::string& folder, const std::string& name) {
        return folder.empty() ? name : folder + "/" + name;
    }
    static bool inside(const std::string& path, const std::string& folder) {
        return folder.empty() || path == folder || path.starts_with(folder + "/");
    }

    void makeLibrary() {
        const std::size_t bubbles = 2 + below(2);
        for (std::size_t b = 1; b <= bubbles; ++b) {
            const std::string bubble = "Bubble " + std::to_string(b);
            base::Uuid::Bytes bytes{};
            for (auto& byte : bytes)
                byte = static_cast<std::uint8_t>(random_());
            bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
            bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
            initial_[bubble] = Node{.folder = true, .marked = true};
            initial_[join(bubble, BubbleMarker::fileName)] =
                Node{.content = BubbleMarker::text(base::Uuid(bytes)), .marked = true};
            const std::size_t files = 1 + below(3);
            for (std::size_t f = 1; f <= files; ++f)
                initial_[join(bubble, "note-" + std::to_string(f) + ".md")] =
                    Node{.content = text(20 + below(200))};
            if (below(2) == 0) {
                initial_[join(bubble, "sub")] = Node{.folder = true};
                for (std::size_t f = 1; f <= 1 + below(2); ++f)
                    initial_[join(bubble, "sub/part-" + std::to_string(f) + ".txt")] =
                        Node{.content = text(10 + below(100))};
            }
        }
        initial_["Archive"] = Node{.folder = true};
        initial_["Archive/a.txt"] = Node{.content = text(30)};
        initial_["Archive/deep"] = Node{.folder = true};
        initial_["Archive/deep/inner"] = Node{.folder = true};
        initial_["Archive/deep/inner/b.txt"] = Node{.content = text(40)};
        // Large enough now and then that its copy goes to a blob.
        if (below(3) == 0) initial_["Archive/big.bin"] = Node{.content = text(70000)};
        for (std::size_t f = 1; f <= 1 + below(2); ++f)
            initial_["loose-" + std::to_string(f) + ".txt"] = Node{.content = text(50)};
    }

    // Marks every folder above `path` touched.
    static void touchAbove(Nodes& nodes, const std::string& path) {
        for (std::string folder = parentOf(path); !folder.empty(); folder = parentOf(folder)) {
            auto it = nodes.find(folder);
            if (it != nodes.end()) it->second.fresh = false;
        }
    }

    template <class Keep>
    std::optional<std::string> pick(const Nodes& nodes, Keep&& keep) {
        std::vector<std::string> candidates;
        for (const auto& [path, node] : nodes) {
            if (keep(path, node)) candidates.push_back(path);
        }
        if (candidates.empty()) return std::nullopt;
        return candidates[below(candidates.size())];
    }

    // Every folder of the model, the library root ("") first.
    std::vector<std::string> folders(const Nodes& nodes) const {
        std::vector<std::string> result{""};
        for (const auto& [path, node] : nodes) {
            if (node.folder) result.push_back(path);
        }
        return result;
    }

    bool subtreeFresh(const Nodes& nodes, const std::string& path, bool allowMarkers) const {
        for (const auto& [other, node] : nodes) {
            if (!inside(other, path)) continue;
            if (!node.fresh || (node.marked && !allowMarkers)) return false;
        }
        return true;
    }

    // Moves the subtree at `from` to `to` in the model.
    static void relocate(Nodes& nodes, const std::string& from, const std::string& to) {
        Nodes moved;
        for (auto it = nodes.begin(); it != nodes.end();) {
            if (inside(it->first, from)) {
                Node node = it->second;
                node.fresh = false;
                moved[to + it->first.substr(from.size())] = node;
                it = nodes.erase(it);
            } else {
                ++it;
            }
        }
        nodes.merge(moved);
        touchAbove(nodes, from);
        touchAbove(nodes, to);
    }

    static void erase(Nodes& nodes, const std::string& path) {
        std::erase_if(nodes, [&](const auto& entry) { return inside(entry.first, path); });
        touchAbove(nodes, path);
    }

    void makeOperations(bool otherVolume) {
        using Kind = HarnessOperation::Kind;
        Nodes nodes = initial_;
        std::vector<std::string> trashedNames;
        int counter = 0;
        const std::size_t count = 1 + below(4);
        // Only what lies on disk can be moved: the planner names a moved item by what lies at
        // its earlier place, and a file the record writes first would be named by the file
        // its write replaces (see HarnessPlannerFaults).
        const auto movable = [](const std::string& path, const Node& node) {
            return !(node.marked && !node.folder) && !path.empty() && node.onDisk;
        };
        while (operations_.size() < count) {
            const Kind kind = static_cast<Kind>(below(otherVolume ? 8 : 7));
            const std::string number = std::to_string(++counter);
            std::optional<HarnessOperation> made;
            switch (kind) {
                case Kind::createFolder: {
                    const auto all = folders(nodes);
                    const std::string path = join(all[below(all.size())], "folder-" + number);
                    made = HarnessOperation{kind, "", path, ""};
                    nodes[path] = Node{.folder = true, .onDisk = false, .fresh = false};
                    touchAbove(nodes, path);
                    break;
                }
                case Kind::write: {
                    const auto all = folders(nodes);
                    const std::string path =
                        join(all[below(all.size())], "written-" + number + ".md");
                    made = HarnessOperation{kind, "", path, text(10 + below(300))};
                    nodes[path] = Node{.content = made->content, .onDisk = false, .fresh = false};
                    touchAbove(nodes, path);
                    break;
                }
                case Kind::overwrite: {
                    const auto file = pick(nodes, [](const std::string&, const Node& node) {
                        return !node.folder && !node.marked;
                    });
                    if (!file) break;
                    made = HarnessOperation{kind, "", *file, text(10 + below(300))};
                    nodes[*file] = Node{.content = made->content, .onDisk = false, .fresh = false};
                    touchAbove(nodes, *file);
                    break;
                }
                case Kind::move: {
                    const auto item = pick(nodes, movable);
                    if (!item) break;
                    std::vector<std::string> targets;
                    for (const std::string& folder : folders(nodes)) {
                        if (folder != parentOf(*item) && !inside(folder, *item) &&
                            !nodes.contains(join(folder, nameOf(*item)))) {
                            targets.push_back(folder);
                        }
                    }
                    if (targets.empty()) break;
                    const std::string to = join(targets[below(targets.size())], nameOf(*item));
                    made = HarnessOperation{kind, *item, to, ""};
                    relocate(nodes, *item, to);
                    break;
                }
                case Kind::rename: {
                    const auto item = pick(nodes, movable);
                    if (!item) break;
                    const std::string to =
                        join(parentOf(*item), "renamed-" + number + "-" + nameOf(*item));
                    made = HarnessOperation{kind, *item, to, ""};
                    relocate(nodes, *item, to);
                    break;
                }
                case Kind::trash: {
                    const auto item = pick(nodes, [&](const std::string& path, const Node& node) {
                        return movable(path, node) &&
                               std::ranges::find(trashedNames, nameOf(path)) == trashedNames.end();
                    });
                    if (!item) break;
                    made = HarnessOperation{kind, *item, "", ""};
                    trashedNames.push_back(nameOf(*item));
                    erase(nodes, *item);
                    break;
                }
                case Kind::copy: {
                    const auto source = pick(nodes, [&](const std::string& path, const Node& node) {
                        return node.folder && subtreeFresh(nodes, path, false);
                    });
                    if (!source) break;
                    std::vector<std::string> targets;
                    for (const std::string& folder : folders(nodes)) {
                        if (!inside(folder, *source)) targets.push_back(folder);
                    }
                    const std::string to = join(targets[below(targets.size())],
                                                "copy-" + number + "-" + nameOf(*source));
                    made = HarnessOperation{kind, *source, to, ""};
                    Nodes copies;
                    for (const auto& [path, node] : nodes) {
                        if (!inside(path, *source)) continue;
                        Node copy = node;
                        copy.onDisk = false;
                        copy.fresh = false;
                        copies[to + path.substr(source->size())] = copy;
                    }
                    nodes.merge(copies);
                    touchAbove(nodes, to);
                    break;
                }
                case Kind::transfer: {
                    const auto source = pick(nodes, [&](const std::string& path, const Node& node) {
                        return movable(path, node) && subtreeFresh(nodes, path, false);
                    });
                    if (!source) break;
                    made = HarnessOperation{kind, *source,
                                            "transfer-" + number + "-" + nameOf(*source), ""};
                    erase(nodes, *source);
                    break;
                }
            }
            if (made) operations_.push_back(std::move(*made));
        }
    }

    std::uint64_t seed_;
    std::mt19937_64 random_;
    base::Uuid recordID_;
    Nodes initial_;
    std::vector<HarnessOperation> operations_;
};

}  // namespace velto::core::harness
