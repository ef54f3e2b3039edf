#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"

namespace velto::core::pathreferencecandidates {
namespace {

namespace fs = std::filesystem;

const std::string kA = "11111111-1111-1111-1111-111111111111";
const std::string kB = "22222222-2222-2222-2222-222222222222";
const std::string kUnknown = "33333333-3333-3333-3333-333333333333";

PathReference literal(PathReference::Style style, std::optional<std::string> target) {
    PathReference reference;
    reference.style = style;
    reference.text = "x";
    reference.length = 1;
    reference.targetUUID = std::move(target);
    return reference;
}

PathFixupTicket ticketFor(const std::vector<std::string>& uuids) {
    PathFixupTicket ticket;
    for (const std::string& uuid : uuids) {
        PathFixupTicket::Pair pair;
        pair.uuid = uuid;
        pair.oldPath = "old";
        pair.newPath = "new";
        ticket.pairs.push_back(pair);
    }
    return ticket;
}

// Which documents a ticket sends the fix-up to: those that name a moved Bubble, those of a
// moved Bubble whose "./" literals moved with it, and every document with a literal that
// resolved to nothing (it may name the old place).
TEST(PathReferenceCandidatesTest, ATicketReachesReferrersMovedRelativeDocumentsAndUnresolved) {
    test::TempDir dir;
    const fs::path library = dir.path() / "Library";
    fs::create_directories(library);
    fs::create_directories(dir.path() / "pkg" / "bubbles");
    const auto files = test::realFileSystem();
    const auto environment = storage::StorageEnvironment::system(files);
    PathReferenceIndex references(
        storage::LibraryRoot::open(files, library),
        StoreFiles::open(StoreLayout{dir.path() / "pkg" / "bubbles"}, environment), environment,
        LibraryGate::create());

    const std::string root = references.root().path().string();
    const auto document = [&](const std::string& name, const std::string& owner,
                              std::vector<PathReference> literals, bool unresolved) {
        PathReferenceFile file;
        file.path = root + "/" + name;
        file.owner = owner;
        file.references = std::move(literals);
        if (unresolved) file.unresolved.push_back({1, "/gone", "/gone", "无法确定库内目标"});
        references.replaceFile(file, file.path);
        return file.path;
    };
    using Style = PathReference::Style;
    const std::string namesA = document("B/names-a.md", kB, {literal(Style::absolute, kA)}, false);
    const std::string relativeInA =
        document("A/relative.md", kA, {literal(Style::fileRelative, std::nullopt)}, false);
    const std::string namesB = document(
        "A/names-b.md", kA, {literal(Style::home, kB), literal(Style::variable, kB)}, false);
    const std::string relativeInB =
        document("B/relative-b.md", kB, {literal(Style::fileRelative, std::nullopt)}, false);
    const std::string unresolved = document("B/unresolved.txt", kB, {}, true);
    document("B/plain.md", kB, {}, false);
    // A document that no longer names A leaves an empty set behind in the lookup.
    document("B/formerly-a.md", kB, {literal(Style::absolute, kA)}, false);
    document("B/formerly-a.md", kB, {}, false);
    ASSERT_TRUE(references.reverse().contains(kA));

    struct Case {
        std::string name;
        std::vector<std::string> uuids;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"A moved", {kA}, {relativeInA, namesA, unresolved}},
        {"B moved", {kB}, {namesB, relativeInB, unresolved}},
        {"both, one named twice",
         {kA, kB, kA},
         {namesB, relativeInA, namesA, relativeInB, unresolved}},
        {"no pairs", {}, {unresolved}},
        {"a Bubble nothing names", {kUnknown}, {unresolved}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(references.candidates(ticketFor(c.uuids)), c.expected);
    }
}

}  // namespace
}  // namespace velto::core::pathreferencecandidates
