#pragma once

// Small agent-run values for tests of the types and of the records that carry them.

#include <chrono>
#include <string>

#include "VeltoCore/AIRuns/AIRunResult.hpp"

namespace velto::core::airunfixture {

inline const base::Uuid kRun = *base::Uuid::parse("5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D");
inline const base::Uuid kBubble = *base::Uuid::parse("0A1B2C3D-0000-4000-8000-00000000BEEF");

// 2026-01-02T00:00:03.25Z: a time with a fraction of a second.
inline PlanTime createdAt() {
    using namespace std::chrono;
    return PlanTime{sys_days{2026y / 1 / 2} + 3s + 250ms};
}

// A file entry with every field set, the optionals included.
inline AIRunSnapshot::Entry fileEntry(const std::string& path, const std::string& hashLetter) {
    AIRunSnapshot::Entry entry;
    entry.path = path;
    entry.kind = AIRunSnapshot::Entry::Kind::file;
    entry.size = 12;
    entry.modified = 1767312003.5;
    entry.identity = "2049:1234:1767312000:17";
    entry.hash = std::string(64, hashLetter.front());
    entry.permissions = 0644;
    entry.clone = "clones/0/" + path.substr(path.rfind('/') + 1);
    entry.changed = 1767312004.25;
    return entry;
}

// A folder entry with no optional field.
inline AIRunSnapshot::Entry folderEntry(const std::string& path) {
    AIRunSnapshot::Entry entry;
    entry.path = path;
    entry.kind = AIRunSnapshot::Entry::Kind::directory;
    entry.size = 96;
    entry.modified = 1767312001;
    entry.identity = "2049:99:0:0";
    entry.permissions = 0755;
    return entry;
}

// A snapshot of a run over "/lib/研究" with its Bubble's internal folder as second root.
inline AIRunSnapshot snapshot() {
    AIRunSnapshot snapshot;
    snapshot.id = kRun;
    snapshot.library = "/lib/";
    snapshot.bubble = kBubble;
    snapshot.directory =
        "/pkg/bubbles/" + kBubble.lowercaseString() + "/runs/" + kRun.lowercaseString() + "/";
    snapshot.temporaryDirectory = "/tmp/velto-run-" + kRun.uuidString() + "/";
    snapshot.createdAt = createdAt();
    snapshot.roots = {"/lib/研究/", "/pkg/bubbles/" + kBubble.lowercaseString() + "/"};
    snapshot.entries = {folderEntry("/lib/研究"), fileEntry("/lib/研究/a b.md", "a")};
    snapshot.elapsed = 0.125;
    return snapshot;
}

// A finished run that modified one file and added another.
inline AIRunResult result() {
    AIRunResult result;
    result.snapshot = snapshot();
    AIRunSnapshot::Entry modified = fileEntry("/lib/研究/a b.md", "b");
    modified.clone.reset();
    modified.size = 20;
    AIRunSnapshot::Entry added = fileEntry("/lib/研究/new.md", "c");
    added.clone.reset();
    added.changed.reset();
    result.changes = {{AIRunChange::Kind::modified, result.snapshot.entries[1], modified},
                      {AIRunChange::Kind::added, std::nullopt, added}};
    result.after = {folderEntry("/lib/研究"), modified, added};
    result.notices = {"注意"};
    return result;
}

}  // namespace velto::core::airunfixture
