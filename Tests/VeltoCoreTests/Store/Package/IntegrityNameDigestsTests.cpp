// The names of the integrity store and the ids of tamper records, pinned to digests computed
// outside this code base (sha256sum over the exact bytes), so that a change in what is hashed
// or in how the hash is spelt cannot pass unnoticed: other copies of the application find
// baselines, objects and reported differences by these names.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Support/TestSupport.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"

namespace velto::core {
namespace {
namespace integritydigests {

namespace fs = std::filesystem;

const base::Uuid kDigestBubble = *base::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");

InternalIntegrity integrityAt(const fs::path& package) {
    return InternalIntegrity(StoreLayout{package / "bubbles"}, LibraryGate::create(),
                             storage::StorageEnvironment::system(test::realFileSystem()));
}

TEST(IntegrityNameDigests, BaselinesAreNamedByTheDigestOfTheirPathsUtf8Bytes) {
    const fs::path package = "/p/Velto Data.veltodata";
    const InternalIntegrity integrity = integrityAt(package);
    const struct {
        const char* path;
        const char* digest;
    } cases[] = {
        {"skill.md", "4c82cac5ff25026e6dd60fd93f9b0e9b48711ee66053aa603f8c8a49a64cd1d6"},
        {"模板/a.md", "b866b7efa9a3987622caafc0ab531c1f9f49cbc26099a6e14f4d4b109328b29b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(integrity.baselineURL(kDigestBubble, c.path),
                  package / "integrity" / "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b" / "entries" /
                      (std::string(c.digest) + ".json"))
            << c.path;
    }
}

TEST(IntegrityNameDigests, AnAcceptedFilesObjectIsNamedByTheDigestOfItsBytes) {
    test::TempDir dir;
    const fs::path package = dir / "pkg";
    const InternalIntegrity integrity = integrityAt(package);
    const fs::path file = package / "bubbles" / kDigestBubble.lowercaseString() / "skill.md";
    test::writeFile(file, "hello");
    integrity.accept(file, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(test::readFile(package / "integrity" / "objects" /
                             "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"),
              "hello");
    EXPECT_TRUE(
        fs::exists(package / "integrity" / kDigestBubble.lowercaseString() / "entries" /
                   "4c82cac5ff25026e6dd60fd93f9b0e9b48711ee66053aa603f8c8a49a64cd1d6.json"));
}

// The id hashes the upper-case UUID text, the path and the compact sorted pair, one after the
// other with nothing between them.
TEST(IntegrityNameDigests, TamperIdsHashTheUpperCaseBubbleThePathAndThePair) {
    const std::string hash(64, 'a');
    const InternalFingerprint file{InternalFingerprint::Kind::file, 1, 1700000000.5, hash, 0644};
    const InternalFingerprint link{InternalFingerprint::Kind::symbolicLink, 1, 1700000000.5, hash,
                                   0777};
    const struct {
        const char* path;
        std::optional<InternalFingerprint> before;
        std::optional<InternalFingerprint> after;
        const char* id;
    } cases[] = {
        // [{"kind":"file","modified":1700000000.5,"permissions":420,"sha256":"a…a","size":1},null]
        {"skill.md", file, std::nullopt,
         "dd7b64c376ab0fddabed56c60c2e9bed18278e3bc2e551aac5b513cf3630c6fc"},
        // [null,{"kind":"symbolicLink","modified":1700000000.5,"permissions":511,…,"size":1}]
        {"模板/a.md", std::nullopt, link,
         "6a9cce21e44899149ca7747fef474971b44cfe786c4cac359df94dc2990647f1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InternalIntegrity::tamperID(kDigestBubble, c.path, c.before, c.after), c.id)
            << c.path;
    }
}

}  // namespace integritydigests
}  // namespace
}  // namespace velto::core
