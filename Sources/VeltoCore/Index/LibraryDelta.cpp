#include "VeltoCore/Index/LibraryDelta.hpp"

#include <cstddef>

namespace velto::core {

namespace {

// One Bubble to visit, with the list that held its counterpart in the other tree and the
// position it had there: a node found at the same position is recognised as shared without
// a look-up.
struct Visit {
    const Bubble* bubble;
    const std::vector<Bubble>* otherSiblings;
    std::size_t position;
};

// Depth first, in order: each Bubble before its descendants, siblings in order.
template <class Body>
void walk(const std::vector<Bubble>& roots, const std::vector<Bubble>* otherRoots, Body&& body) {
    std::vector<Visit> stack;
    stack.reserve(64);
    for (std::size_t i = roots.size(); i-- > 0;)
        stack.push_back(Visit{&roots[i], otherRoots, i});
    while (!stack.empty()) {
        const Visit visit = stack.back();
        stack.pop_back();
        // The children to visit, and the children of the other tree's counterpart.
        const std::vector<Bubble>* otherChildren = nullptr;
        if (!body(visit, otherChildren)) continue;
        const std::vector<Bubble>& children = visit.bubble->children();
        for (std::size_t i = children.size(); i-- > 0;)
            stack.push_back(Visit{&children[i], otherChildren, i});
    }
}

bool sharedAtPosition(const Visit& visit) {
    return visit.otherSiblings != nullptr && visit.position < visit.otherSiblings->size() &&
           (*visit.otherSiblings)[visit.position].sameNode(*visit.bubble);
}

bool sameChildIDs(const Bubble& a, const Bubble& b) {
    const std::vector<Bubble>& x = a.children();
    const std::vector<Bubble>& y = b.children();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!x[i].sameNode(y[i]) && !(x[i].id() == y[i].id())) return false;
    }
    return true;
}

bool settingsDiffer(const Bubble& b, const Bubble& p) {
    return b.uuid() != p.uuid() || b.format() != p.format() ||
           b.executionDirectory() != p.executionDirectory() || !(b.meta() == p.meta()) ||
           b.skillURL() != p.skillURL() || b.runScriptURL() != p.runScriptURL() ||
           b.effectiveHidden() != p.effectiveHidden() || !sameChildIDs(b, p);
}

}  // namespace

LibraryDelta::LibraryDelta(const LibraryTree* from, LibraryTree to) : tree_(std::move(to)) {
    const LibraryTree& next = tree_;
    // Where two Bubbles share an id or a UUID, the look-ups may name another holder than
    // the Bubble itself, and a shared node no longer stands for "unchanged": every Bubble
    // is then compared.
    const bool skipShared = from != nullptr && !from->repeatsKeys() && !next.repeatsKeys();

    walk(next.roots(), from ? &from->roots() : nullptr,
         [&](const Visit& visit, const std::vector<Bubble>*& otherChildren) {
             const Bubble& b = *visit.bubble;
             if (from == nullptr) {
                 inserted_.push_back(b.id());
                 return true;
             }
             if (skipShared && sharedAtPosition(visit)) return false;
             std::optional<Bubble> sameID = from->bubble(b.id());
             if (sameID) {
                 if (skipShared && sameID->sameNode(b)) return false;
                 otherChildren = &sameID->children();
             } else {
                 inserted_.push_back(b.id());
             }

             // The predecessor. A Bubble of the previous tree with the same id and the same
             // identity comes first: with copied folders that repeat a UUID, the UUID alone
             // would pair an unchanged Bubble with one of its copies.
             const Bubble* predecessor = nullptr;
             std::optional<Bubble> byUUID;
             if (sameID && sameID->uuid() == b.uuid()) {
                 predecessor = &*sameID;
             } else if (b.uuid() && (byUUID = from->bubble(*b.uuid()))) {
                 predecessor = &*byUUID;
             } else if (sameID) {
                 predecessor = &*sameID;
             }
             if (predecessor == nullptr || predecessor->sameNode(b)) return true;
             const Bubble& p = *predecessor;
             if (b.name() != p.name() || b.folderName() != p.folderName()) {
                 renamed_.push_back(b.id());
             }
             if (b.parentID() != p.parentID() || !(b.id() == p.id())) moved_.push_back(b.id());
             if (settingsDiffer(b, p)) metaChanged_.push_back(b.id());
             return true;
         });

    if (from != nullptr) {
        walk(from->roots(), &next.roots(),
             [&](const Visit& visit, const std::vector<Bubble>*& otherChildren) {
                 const Bubble& o = *visit.bubble;
                 if (skipShared && sharedAtPosition(visit)) return false;
                 std::optional<Bubble> now = next.bubble(o.id());
                 if (!now) {
                     removed_.push_back(o.id());
                     return true;
                 }
                 if (skipShared && now->sameNode(o)) return false;
                 otherChildren = &now->children();
                 return true;
             });
    }

    const std::vector<Bubble>& newRoots = next.roots();
    if (from == nullptr) {
        rootOrderChanged_ = !newRoots.empty();
    } else {
        const std::vector<Bubble>& oldRoots = from->roots();
        rootOrderChanged_ = oldRoots.size() != newRoots.size();
        for (std::size_t i = 0; !rootOrderChanged_ && i < newRoots.size(); ++i) {
            rootOrderChanged_ = !(oldRoots[i].id() == newRoots[i].id());
        }
    }
}

}  // namespace velto::core
